// A consent change that waits for a queue item to end (an opt-out whose
// confirmation text must go out first), as it travels from the request
// that makes it to the queue row that carries it.
#ifndef LARK_WIRE_CONSENT_DEFERRED_CONSENT_H_
#define LARK_WIRE_CONSENT_DEFERRED_CONSENT_H_

#include <optional>
#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace lw {

struct DeferredConsentChange {
  std::string status;  // "in", "out" or "none"
  std::string source;
  // What the requester sent with it (user_ref, account_ref, tenant_ref,
  // consent_text_version, consent_text and anything else): stored as the
  // queue row's consent_finalize_metadata, written with the change and
  // kept in its audit trail. A JSON object.
  Json details = Json::object();
};

// The change a send request's metadata names under
// "consent_finalize_status" (and "consent_finalize_source", else
// `requestSource`), its details being the whole metadata; nullopt when it
// names none. A status other than "in", "out" or "none" is kInvalidInput
// "consent_finalize_status must be in, out, or none".
StatusOr<std::optional<DeferredConsentChange>> deferredConsentFromMetadata(
    const Json& metadata, const std::string& requestSource);

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_DEFERRED_CONSENT_H_
