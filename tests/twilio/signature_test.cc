// The webhook form reader and the request signature check. Expected
// signatures come from Twilio's helper library (support/twilio_signer.h).
#include "twilio/signature.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/twilio_signer.h"
#include "twilio/webhook_form.h"

namespace lw {
namespace {

using testing::SignRequest;

constexpr char kToken[] = "12345abcdef";
// The values hold characters that need escaping, and one name starts in lower case, so form
// encoding and byte-order sorting both bear on the signatures.
const QueryPairs kParams = {{"To", "+15550001111"},
                            {"From", "+15557654321"},
                            {"Body", "Hello & bye 100%"},
                            {"MessageSid", "SM0001"},
                            {"accountHint", "x"}};

// Nothing is decoded here: path and query are the raw halves of the target, so the code under test
// meets the escapes itself.
HttpRequest formRequest(const std::string& method, const std::string& target,
                        const std::string& body) {
  HttpRequest r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  // Without a '?' q is npos and the whole target is the path; "/hook?q=1" gives "/hook" and "q=1".
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.host = "hooks.internal:3230";
  r.headers = {{"Host", r.host},
               {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  r.body = body;
  return r;
}

// A body value beats a query value of the same name, and within one source the first wins:
// MessageSid is SM1, neither SM2 nor the query's QQ. Extra stands only in the query and is still
// found.
TEST(WebhookForm, BodyBeforeQueryAndFirstValues) {
  HttpRequest r = formRequest("POST", "/webhooks/twilio/status?MessageSid=QQ&Extra=1&Extra=2",
                              "MessageSid=SM1&MessageSid=SM2&Body=a+b%21&Empty=");
  StatusOr<WebhookForm> form = parseWebhookForm(r);
  ASSERT_TRUE(form.ok()) << form.status();
  EXPECT_EQ(form->first("MessageSid"), "SM1");
  EXPECT_EQ(form->first("Body"), "a b!");
  EXPECT_EQ(form->first("Extra"), "1");
  // first() gives an empty text for a missing name and for an empty value alike; formMap() below
  // tells them apart by listing Empty but not Missing.
  EXPECT_EQ(form->first("Missing"), "");
  EXPECT_EQ(encodeJson(form->formMap()),
            R"({"Body":"a b!","Empty":"","Extra":"1","MessageSid":"SM1"})");
}

// POST, PUT and PATCH bodies are read when the content type is the form type in any letter case.
// Otherwise the body is left out without an error, and the query still counts.
TEST(WebhookForm, BodyReadOnlyForFormPosts) {
  struct Case {
    std::string method;
    std::string contentType;
    bool bodyRead;
  };
  for (const Case& c : std::vector<Case>{{"POST", "application/x-www-form-urlencoded", true},
                                         {"PUT", "Application/X-WWW-Form-Urlencoded", true},
                                         {"PATCH", "application/x-www-form-urlencoded", true},
                                         {"GET", "application/x-www-form-urlencoded", false},
                                         {"POST", "application/json", false},
                                         {"POST", "", false}}) {
    HttpRequest r = formRequest(c.method, "/hook?q=1", "Body=hi");
    // Replaces all headers of formRequest(), so the case's content type is the only one.
    r.headers = {{"Content-Type", c.contentType}};
    StatusOr<WebhookForm> form = parseWebhookForm(r);
    ASSERT_TRUE(form.ok()) << c.method << " " << c.contentType;
    EXPECT_EQ(form->first("Body"), c.bodyRead ? "hi" : "") << c.method << " " << c.contentType;
    EXPECT_EQ(form->first("q"), "1");
  }
}

// Bad escapes and semicolons are invalid arguments, while too many pairs exhaust a limit. The
// limit is 1000 over query and body together: 600 + 401 fails and 600 + 400 passes.
TEST(WebhookForm, RefusesMalformedAndFloodedForms) {
  // pairs(2) is "k0=v&k1=v&". The empty piece after the last & is not counted, nor are the 100000
  // bare ampersands in the last case.
  auto pairs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "k" + std::to_string(i) + "=v&";
    return s;
  };
  struct Case {
    std::string target;
    std::string body;
    absl::StatusCode code;
  };
  for (const Case& c : std::vector<Case>{
           {"/hook", "Body=%zz", absl::StatusCode::kInvalidArgument},
           {"/hook", "Body=a;From=b", absl::StatusCode::kInvalidArgument},
           {"/hook?x=%", "Body=a", absl::StatusCode::kInvalidArgument},
           {"/hook", pairs(1001), absl::StatusCode::kResourceExhausted},
           {"/hook?" + pairs(600), pairs(401), absl::StatusCode::kResourceExhausted},
           {"/hook?" + pairs(600), pairs(400), absl::StatusCode::kOk},
           {"/hook", std::string(100000, '&') + "a=1", absl::StatusCode::kOk},
       }) {
    StatusOr<WebhookForm> form = parseWebhookForm(formRequest("POST", c.target, c.body));
    EXPECT_EQ(form.status().code(), c.code) << c.target.substr(0, 20) << " " << c.body.substr(0, 20);
  }
}

// Each case signs one URL and posts to one target. The check holds only when the URL rebuilt from
// the config, the Host, the proxy header and the target is the signed one, and the body parses.
TEST(TwilioSignature, AcceptsOnlyWhatTwilioSigned) {
  const std::string body = testing::encodeForm(kParams);
  const std::string hostUrl = "http://hooks.internal:3230";
  struct Case {
    std::string name;
    Config cfg;
    std::string target;
    std::vector<Header> extraHeaders;
    std::string signedUrl;  // the URL Twilio would have signed; "" = no header
    bool valid;
    // Signatures are made over kParams whatever stands here, so a case can post a body other than
    // the signed one.
    std::string requestBody;
  };
  Config plain;
  plain.twilioAuthToken = kToken;
  // The three configs below are copies, so plain must have its token before this point.
  Config noToken = plain;
  noToken.twilioAuthToken = "";
  Config publicBase = plain;
  publicBase.publicBaseUrl = "https://sms.example.com/lark";
  Config trusted = plain;
  trusted.trustedProxyHeaders = true;

  const std::string status = "/webhooks/twilio/status";
  // The forwarded scheme counts only with trustedProxyHeaders set. From "https,http" the first
  // entry is used; " https" keeps its blank and so does not give the signed URL.
  std::vector<Case> cases = {
      {"plain host", plain, status, {}, hostUrl + status, true, body},
      {"no token configured", noToken, status, {}, hostUrl + status, false, body},
      {"no header", plain, status, {}, "", false, body},
      {"query is part of the URL", plain, status + "?a=1&b=%20", {}, hostUrl + status + "?a=1&b=%20",
       true, body},
      {"query dropped from URL", plain, status + "?a=1", {}, hostUrl + status, false, body},
      {"public base with prefix and query", publicBase, status + "?tenant=t1", {},
       "https://sms.example.com/lark" + status + "?tenant=t1", true, body},
      {"public base ignores Host", publicBase, status, {}, hostUrl + status, false, body},
      {"proxy header untrusted", plain, status, {{"X-Forwarded-Proto", "https"}},
       "https://hooks.internal:3230" + status, false, body},
      {"proxy header trusted", trusted, status, {{"X-Forwarded-Proto", "https"}},
       "https://hooks.internal:3230" + status, true, body},
      {"proxy list takes first", trusted, status, {{"X-Forwarded-Proto", "https,http"}},
       "https://hooks.internal:3230" + status, true, body},
      {"proxy leading blank kept", trusted, status, {{"X-Forwarded-Proto", " https"}},
       "https://hooks.internal:3230" + status, false, body},
      {"trusted without header", trusted, status, {}, hostUrl + status, true, body},
      {"malformed body", plain, status, {}, hostUrl + status, false, body + "&x=%zz"},
  };
  std::vector<SignRequest> toSign;
  // One node run signs all cases, and sigs[i] belongs to cases[i]. The case without a header is
  // signed too, to keep the indexes in step, but its signature is not sent.
  for (const Case& c : cases) toSign.push_back({kToken, c.signedUrl, kParams});
  std::vector<std::string> sigs = testing::twilioSignatures(toSign);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    HttpRequest r = formRequest("POST", c.target, c.requestBody);
    for (const Header& h : c.extraHeaders) r.headers.push_back(h);
    if (!c.signedUrl.empty()) r.headers.emplace_back("X-Twilio-Signature", sigs[i]);
    // The parse result is passed on unchecked: a form that failed to parse must itself lead to a
    // refusal.
    EXPECT_EQ(verifyTwilioSignature(c.cfg, r, parseWebhookForm(r)), c.valid) << c.name;
  }
}

TEST(TwilioSignature, RejectsEmptyAndAlteredSignatures) {
  Config cfg;
  cfg.twilioAuthToken = kToken;
  const std::string target = "/webhooks/twilio/inbound";
  std::string sig = testing::twilioSignature(
      {kToken, "http://hooks.internal:3230" + target, kParams});
  // An HMAC-SHA1 digest has 20 bytes, which Base64 writes as 28 characters, the last one a '='.
  ASSERT_EQ(sig.size(), 28u);
  auto check = [&](const std::string& header) {
    HttpRequest r = formRequest("POST", target, testing::encodeForm(kParams));
    r.headers.emplace_back("X-Twilio-Signature", header);
    return verifyTwilioSignature(cfg, r, parseWebhookForm(r));
  };
  EXPECT_TRUE(check(sig));
  EXPECT_FALSE(check(""));
  // Indexes 0, 14 and 26: the first, a middle and the last character before the padding.
  for (size_t pos : {size_t{0}, sig.size() / 2, sig.size() - 2}) {
    std::string off = sig;
    // Picks a letter that differs from the present one. At index 26 a change from A to B touches
    // only unused bits, so the signatures have to be compared as text and not as leniently decoded
    // bytes.
    off[pos] = off[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(check(off)) << "changed at " << pos;
  }
  // The length must match exactly: one padding character more, or the 27 characters without it, is
  // refused.
  EXPECT_FALSE(check(sig + "="));
  EXPECT_FALSE(check(sig.substr(0, 27)));
}

TEST(TwilioSignature, AppendsBodyParametersInByteOrder) {
  // Upper-case names sort before lower-case ones; a repeated name counts
  // once, with its first value; query parameters are not appended.
  const QueryPairs params = {{"To", "+1"}, {"body", "lower"}, {"Body", "upper"},
                             {"From", "+2"}, {"Body", "second"}};
  const std::string url = "http://hooks.internal:3230/webhooks/twilio/status?To=q";
  // The unqualified twilioSignature() is the code under test; the one in testing:: asks Twilio's
  // library.
  EXPECT_EQ(twilioSignature(kToken, url, params),
            testing::twilioSignature({kToken, url, params}));
  // The same digest by hand: URL, then Body, From, To, body.
  EXPECT_EQ(twilioSignature(kToken, url, params),
            twilioSignature(kToken, url + "BodyupperFrom+2To+1bodylower", {}));
}

}  // namespace
}  // namespace lw
