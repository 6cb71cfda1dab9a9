/*
 * Makes application keys, recognizes text shaped like one, and hashes keys for storing and
 * comparing. generateApiKey builds the finished text first and takes both the lookup prefix and
 * the hash from it, so apiKeyPrefix and apiKeyMatches agree with the stored values when a client
 * presents that text again.
 */
#include "auth/api_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace lw {
namespace {

constexpr char kBase64Url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kRandomBytes = 32;

// Bits gather in `acc` and leave six at a time; old bits shifted off its top were already written.
// For 32 bytes, 256 bits give 42 characters and 4 bits over, which two zero bits fill up to a
// 43rd; with the mark that makes kApiKeyChars.
std::string base64UrlUnpadded(const unsigned char* data, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kBase64Url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

bool isBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

StatusOr<GeneratedKey> generateApiKey() {
  std::array<unsigned char, kRandomBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return absl::InternalError("the random generator failed");
  }
  GeneratedKey key;
  key.secret = std::string(kApiKeyMark) + base64UrlUnpadded(random.data(), random.size());
  // A plain memset of a buffer about to go out of scope may be optimized away; this call is not.
  OPENSSL_cleanse(random.data(), random.size());
  key.prefix = key.secret.substr(0, kKeyPrefixChars);
  key.hashHex = apiKeyHashHex(key.secret);
  return key;
}

std::optional<std::string> apiKeyPrefix(std::string_view key) {
  if (key.size() != kApiKeyChars || !key.starts_with(kApiKeyMark)) return std::nullopt;
  for (char c : key.substr(kApiKeyMark.size())) {
    if (!isBase64Url(c)) return std::nullopt;
  }
  return std::string(key.substr(0, kKeyPrefixChars));
}

std::string apiKeyHashHex(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

bool apiKeyMatches(std::string_view key, std::string_view storedHex) {
  const std::string got = apiKeyHashHex(key);
  // CRYPTO_memcmp reads the same count from both sides, so a stored text of another length must be
  // turned away first.
  if (storedHex.size() != got.size()) return false;
  return CRYPTO_memcmp(got.data(), storedHex.data(), got.size()) == 0;
}

}  // namespace lw
