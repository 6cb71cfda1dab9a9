// The webhook signature's base string from hostile request lines, hosts,
// forwarded schemes and bodies: building it never fails hard, a request
// signed the way Twilio signs verifies, and any other signature does not.
// A Host the front lets through (validHostPort) names a host and port only:
// nothing in it can end the URL's authority or carry user information.
#include "core/config.h"
#include "core/http.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "twilio/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> in = lw::fuzz::pieces(lw::fuzz::asText(data, size), 6);
  lw::Config cfg;
  cfg.twilioAuthToken = in[0].empty() ? "authtoken" : in[0];
  cfg.publicBaseUrl = in[1];
  cfg.trustedProxyHeaders = !in[2].empty();

  lw::HttpRequest r;
  r.method = "POST";
  r.target = in[3];
  std::string_view rawPath = r.target;
  if (size_t q = rawPath.find('?'); q != std::string_view::npos) {
    r.rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  if (!lw::decodeRequestPath(rawPath, &r.path)) r.path = "/";
  r.host = in[4];
  r.body = in[5];
  r.headers = {{"Host", r.host},
               {"Content-Type", "application/x-www-form-urlencoded"},
               {"X-Forwarded-Proto", in[2]}};

  if (lw::validHostPort(r.host)) {
    FUZZ_CHECK(!r.host.empty() && r.host.size() <= 254 + 6);
    FUZZ_CHECK(r.host.find_first_of("/?#@\\%; \t") == std::string::npos);
    FUZZ_CHECK(!lw::hasControlChar(r.host));
    for (char c : r.host) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  }

  std::string url = lw::twilioSignedUrl(cfg, r);
  if (r.target.starts_with("/")) FUZZ_CHECK(url.ends_with(r.target));
  lw::StatusOr<lw::WebhookForm> form = lw::parseWebhookForm(r);
  FUZZ_CHECK(!lw::verifyTwilioSignature(cfg, r, form));  // no signature yet
  if (!form.ok()) return 0;

  std::string signature = lw::twilioSignature(cfg.twilioAuthToken, url, form->body);
  FUZZ_CHECK(signature.size() == 28);  // Base64 of 20 bytes
  r.headers.emplace_back("X-Twilio-Signature", signature);
  FUZZ_CHECK(lw::verifyTwilioSignature(cfg, r, form));
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  r.headers.back().second = signature;
  FUZZ_CHECK(!lw::verifyTwilioSignature(cfg, r, form));
  return 0;
}
