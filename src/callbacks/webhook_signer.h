// Signing of outgoing events as the Standard Webhooks convention says, so
// receivers verify them with its existing libraries: the headers
// webhook-id, webhook-timestamp (Unix seconds) and webhook-signature
// ("v1," and the base64 of HMAC-SHA256 over "id.timestamp.body", keyed by
// the base64-decoded part of the "whsec_..." secret).
#ifndef LARK_WIRE_CALLBACKS_WEBHOOK_SIGNER_H_
#define LARK_WIRE_CALLBACKS_WEBHOOK_SIGNER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/http.h"

namespace lw {

// The three headers for `body`; an error when `secret` is not a
// "whsec_..." secret (the error never quotes it).
StatusOr<std::vector<Header>> webhookHeaders(std::string_view secret, std::string_view id,
                                             int64_t timestamp, std::string_view body);

}  // namespace lw

#endif  // LARK_WIRE_CALLBACKS_WEBHOOK_SIGNER_H_
