// Checks event deliveries the way a receiver would, with the
// standardwebhooks npm package (tests/fixtures/webhook_verify.js): never
// with the service's own signing code.
#ifndef LARK_WIRE_TESTS_SUPPORT_WEBHOOK_VERIFIER_H_
#define LARK_WIRE_TESTS_SUPPORT_WEBHOOK_VERIFIER_H_

#include <string>
#include <vector>

#include "support/recording_http_server.h"

namespace lw::testing {

// One answer per request, in order: "ok" or "fail: <why>".
std::vector<std::string> verifyWebhooks(const std::string& secret,
                                        const std::vector<RecordedRequest>& requests);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_WEBHOOK_VERIFIER_H_
