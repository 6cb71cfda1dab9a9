// The application keys themselves: "lw_" and 32 random bytes in unpadded
// base64url (46 characters in all). A key is shown once; the service keeps
// only its SHA-256 and its first kKeyPrefixChars characters, by which it
// is looked up.
#ifndef LARK_WIRE_AUTH_API_KEY_H_
#define LARK_WIRE_AUTH_API_KEY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace lw {

inline constexpr std::string_view kApiKeyMark = "lw_";
inline constexpr size_t kApiKeyChars = 46;
// "lw_" and 9 characters: 54 random bits, public, to find the stored hash.
inline constexpr size_t kKeyPrefixChars = 12;

struct GeneratedKey {
  std::string secret;  // the whole key, shown once
  std::string prefix;
  std::string hashHex;
};

// A fresh key from OpenSSL's generator; an error only when it fails.
StatusOr<GeneratedKey> generateApiKey();

// The lookup prefix of a text shaped like a key ("lw_", then 43 base64url
// characters); nullopt for anything else.
std::optional<std::string> apiKeyPrefix(std::string_view key);

// SHA-256 of `key` in lower-case hex.
std::string apiKeyHashHex(std::string_view key);

// Whether `key` hashes to `storedHex`, compared in constant time.
bool apiKeyMatches(std::string_view key, std::string_view storedHex);

}  // namespace lw

#endif  // LARK_WIRE_AUTH_API_KEY_H_
