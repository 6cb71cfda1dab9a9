// Queries and webhook forms: parsing never fails hard, and every pair it
// yields survives escaping and parsing again unchanged.
#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "twilio/webhook_form.h"

// The input splits into query, body and content type, in that order; pieces the input lacks are
// empty strings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> in = lw::fuzz::pieces(lw::fuzz::asText(data, size), 3);
  const std::string& query = in[0];
  const std::string& body = in[1];
  const std::string& contentType = in[2];

  // The return value is ignored because the pairs must survive the round trip even when parsing
  // reports an error.
  lw::QueryPairs pairs;
  (void)lw::parseQuery(query, &pairs);
  std::string again;
  for (const auto& [k, v] : pairs) {
    // Testing for an empty string works as a first-pair test because even an empty key and value
    // append "=".
    if (!again.empty()) again.push_back('&');
    again += lw::queryEscape(k) + "=" + lw::queryEscape(v);
  }
  lw::QueryPairs reparsed;
  FUZZ_CHECK(lw::parseQuery(again, &reparsed));
  FUZZ_CHECK(reparsed == pairs);

  lw::HttpRequest r;
  r.method = "POST";
  r.rawQuery = query;
  r.body = body;
  r.headers.emplace_back("Content-Type",
                         contentType.empty() ? "application/x-www-form-urlencoded" : contentType);
  lw::StatusOr<lw::WebhookForm> form = lw::parseWebhookForm(r);
  if (form.ok()) {
    FUZZ_CHECK(form->body.size() + form->query.size() <= lw::kMaxWebhookFormPairs);
    // The form parser must read the query exactly as the direct parse above did.
    FUZZ_CHECK(form->query == pairs);
    (void)form->firstNonBlank({"From", "To", "Body"});
    FUZZ_CHECK(!lw::encodeJson(form->formMap()).empty());
  }
  return 0;
}
