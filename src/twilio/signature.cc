/*
 * Decides whether a webhook request comes from Twilio and hands on its parsed form only then.
 * authenticTwilioForm parses the form, rebuilds the signed URL from the configuration and the
 * request line, computes the expected signature for one token after the other, and compares it
 * with the request's header. The functions share no state: each works from the configuration,
 * request and form passed to it.
 */
#include "twilio/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>

#include "core/json.h"

namespace lw {
namespace {

// The request URI of the request line. An absolute-form target keeps only
// its path (at least "/") and query.
std::string requestUri(const HttpRequest& r) {
  std::string_view t = r.target;
  size_t authority = t.find("://");
  // A "://" in the query of a target that starts with "/" marks no authority.
  if (t.empty() || t.front() == '/' || authority == std::string_view::npos) {
    return std::string(t);
  }
  size_t rest = t.find_first_of("/?", authority + 3);
  if (rest == std::string_view::npos) return "/";
  std::string uri(t.substr(rest));
  if (uri.front() == '?') uri.insert(0, "/");
  return uri;
}

std::string baseUrl(const Config& cfg, const HttpRequest& r) {
  if (!cfg.publicBaseUrl.empty()) return cfg.publicBaseUrl;
  // The server speaks plain HTTP; a TLS-terminating proxy may say otherwise.
  std::string scheme = "http";
  if (cfg.trustedProxyHeaders) {
    std::string forwarded = r.header("X-Forwarded-Proto");
    // A chain of proxies may list several values; the first counts, so "https,http" gives "https".
    if (!forwarded.empty()) scheme = forwarded.substr(0, forwarded.find(','));
  }
  return scheme + "://" + r.host;
}

}  // namespace

std::string twilioSignedUrl(const Config& cfg, const HttpRequest& r) {
  // Left in place, a trailing "/" of the base would double the one that starts the path and change
  // the signed text.
  std::string url = baseUrl(cfg, r);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += requestUri(r);
  return url;
}

std::string twilioSignature(std::string_view token, std::string_view url,
                            const QueryPairs& bodyParams) {
  std::map<std::string_view, std::string_view> sorted;  // byte order
  for (const auto& [k, v] : bodyParams) sorted.emplace(k, v);  // first value wins
  std::string data(url);
  for (const auto& [k, v] : sorted) {
    data += k;
    data += v;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  HMAC(EVP_sha1(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digestLen);
  // Base64 writes 4 characters for each 3 bytes or part of them: SHA-1's 20 bytes need 4 * ((20 +
  // 2) / 3) = 28.
  std::string out(4 * ((digestLen + 2) / 3), '\0');
  // The call also writes a NUL, which lands on the string's own terminator, and returns the length
  // without it.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                          static_cast<int>(digestLen));
  out.resize(n);
  return out;
}

namespace {

bool signedWith(const std::string& token, const std::string& given, const std::string& url,
                const WebhookForm& form) {
  // An unset token matches nothing; otherwise a signature keyed with the empty string would pass.
  if (token.empty()) return false;
  std::string want = twilioSignature(token, url, form.body);
  // CRYPTO_memcmp needs equal lengths; its running time does not depend on where the contents
  // differ.
  return given.size() == want.size() &&
         CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace

bool verifyTwilioSignature(const Config& cfg, const HttpRequest& r,
                           const StatusOr<WebhookForm>& form) {
  std::string given = r.header("X-Twilio-Signature");
  if (given.empty() || !form.ok()) return false;
  const std::string url = twilioSignedUrl(cfg, r);
  // During a rotation Twilio may sign with either token: the primary or
  // TWILIO_AUTH_TOKEN_SECONDARY.
  return signedWith(cfg.twilioAuthToken, given, url, *form) ||
         signedWith(cfg.twilioAuthTokenSecondary, given, url, *form);
}

std::optional<WebhookForm> authenticTwilioForm(const Config& cfg, const HttpRequest& r,
                                               HttpResponse& w) {
  StatusOr<WebhookForm> form = parseWebhookForm(r);
  if (absl::IsResourceExhausted(form.status())) {
    writeJson(w, 400, Json{{"error", "invalid form"}});
    return std::nullopt;
  }
  if (!verifyTwilioSignature(cfg, r, form)) {
    writeJson(w, 403, Json{{"error", "invalid Twilio signature"}});
    return std::nullopt;
  }
  // The form is ok() here, since verifyTwilioSignature refuses one that did not parse.
  return *std::move(form);
}

}  // namespace lw
