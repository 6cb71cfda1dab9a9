// Webhook signatures computed by Twilio's own helper library (node fixture
// tests/fixtures/twilio_sign.js), never by the service's code.
#ifndef LARK_WIRE_TESTS_SUPPORT_TWILIO_SIGNER_H_
#define LARK_WIRE_TESTS_SUPPORT_TWILIO_SIGNER_H_

#include <string>
#include <vector>

#include "core/text.h"

namespace lw::testing {

struct SignRequest {
  std::string token;
  std::string url;     // the full URL Twilio requested, query included
  QueryPairs params;   // POST parameters; the first value of a name counts
};

// One signature per request, in order, from one run of node. A failed test
// and empty texts when the fixture cannot run.
std::vector<std::string> twilioSignatures(const std::vector<SignRequest>& requests);

std::string twilioSignature(const SignRequest& request);

// The url-encoded form of `params`, in their order.
std::string encodeForm(const QueryPairs& params);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_TWILIO_SIGNER_H_
