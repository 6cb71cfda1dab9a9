/*
 * The secret is decoded to a raw key, the id, timestamp and body are joined and authenticated with
 * it, and the result is returned as headers. No state is kept between calls.
 */
#include "callbacks/webhook_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace lw {
namespace {

absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

StatusOr<std::vector<Header>> webhookHeaders(std::string_view secret, std::string_view id,
                                             int64_t timestamp, std::string_view body) {
  constexpr std::string_view kPrefix = "whsec_";
  std::string key;
  // The prefix test must come first: substr throws when the secret is shorter than the prefix. A
  // secret that decodes to no bytes is refused as well.
  if (!absl::StartsWith(av(secret), av(kPrefix)) ||
      !absl::Base64Unescape(av(secret.substr(kPrefix.size())), &key) || key.empty()) {
    return absl::InvalidArgumentError("callback signing secret is not a whsec_ secret");
  }
  const std::string ts = absl::StrCat(timestamp);
  // Id "m1", time 1700000000 and body "{}" give "m1.1700000000.{}". The same `ts` goes into the
  // header, and the body must be sent byte for byte as signed here.
  const std::string signedText = absl::StrCat(av(id), ".", ts, ".", av(body));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac,
           &macLen) == nullptr) {
    return absl::InternalError("HMAC-SHA256 failed");
  }
  // SHA-256 yields 32 bytes, which become 44 base64 characters.
  const std::string signature =
      absl::Base64Escape(absl::string_view(reinterpret_cast<const char*>(mac), macLen));
  return std::vector<Header>{{"webhook-id", std::string(id)},
                             {"webhook-timestamp", ts},
                             {"webhook-signature", absl::StrCat("v1,", signature)}};
}

}  // namespace lw
