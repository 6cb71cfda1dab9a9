// KeyCheck: who an internal API request comes from. The Authorization
// header must read "Bearer <key>": the administrator token
// (LARK_WIRE_INTERNAL_API_TOKEN, every scope) or an application's key.
// A key is found by its prefix and compared by hash in constant time.
//
// Keys found are kept for `cacheTtl` (2 s in the service), so a revoked key
// stops working on every instance within that time plus a request's
// duration, without a database read on each request. A failure never says
// why (malformed, unknown and revoked look alike), and an address that
// fails too often is refused for a while (FailedAuthLimiter).
//
// Owns: the cache of keys found and the failure counts. Thread-safe.
#ifndef LARK_WIRE_AUTH_KEY_CHECK_H_
#define LARK_WIRE_AUTH_KEY_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "auth/failed_auth_limiter.h"
#include "core/caller.h"
#include "core/mutex.h"
#include "storage/applications_store.h"

namespace lw {

enum class AuthOutcome {
  kAllowed,
  kUnauthorized,  // no, malformed, unknown or revoked key
  kThrottled,     // the address failed too often: retryAfterSeconds
  kUnavailable,   // the key could not be read (database): try again
};

struct AuthResult {
  AuthOutcome outcome = AuthOutcome::kUnauthorized;
  Caller caller;
  int64_t retryAfterSeconds = 0;
};

struct KeyCheckSettings {
  std::string adminToken;
  absl::Duration cacheTtl = absl::Seconds(2);
  int64_t failuresPerMinute = 30;
};

class KeyCheck {
 public:
  KeyCheck(KeyCheckSettings settings, ApplicationsStore& store)
      : settings_(std::move(settings)), store_(store), failures_(settings_.failuresPerMinute) {}
  KeyCheck(const KeyCheck&) = delete;
  KeyCheck& operator=(const KeyCheck&) = delete;

  AuthResult check(std::string_view authorization, std::string_view remoteAddr);

 private:
  struct Cached {
    StoredKey key;
    absl::Time readAt;
  };
  // The key under `prefix`, from the cache while fresh, else the store.
  StatusOr<std::optional<StoredKey>> lookup(const std::string& prefix, absl::Time now);
  // Who the token is, or nullopt for no one; an error when it cannot tell.
  StatusOr<std::optional<Caller>> identify(std::string_view token, absl::Time now);

  const KeyCheckSettings settings_;
  ApplicationsStore& store_;
  FailedAuthLimiter failures_;
  Mutex mu_;
  absl::flat_hash_map<std::string, Cached> cache_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lw

#endif  // LARK_WIRE_AUTH_KEY_CHECK_H_
