// Webhook signatures computed by Twilio's own helper library (node fixture
// tests/fixtures/twilio_sign.js), never by the service's code.
#ifndef LARK_WIRE_TESTS_SUPPORT_TWILIO_SIGNER_H_
#define LARK_WIRE_TESTS_SUPPORT_TWILIO_SIGNER_H_

#include <string>
#include <vector>

#include "app/app.h"
#include "core/http.h"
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

// POSTs each form, url-encoded, to `target` (path and optional query) through
// app.serveHttp, in order, each signed by Twilio's library with the app's
// auth token for the URL that call() presents. One node run for all.
std::vector<HttpResponse> postSignedForms(App& app, const std::string& target,
                                          const std::vector<QueryPairs>& forms);
HttpResponse postSignedForm(App& app, const std::string& target, const QueryPairs& form);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_TWILIO_SIGNER_H_
