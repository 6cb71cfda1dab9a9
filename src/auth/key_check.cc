/*
 * Turns an Authorization header into a caller or a reason for refusal. check asks the limiter
 * first, then identify tries the administrator token, and after that the key's prefix, its stored
 * row through lookup, and its hash. The mutex here guards only the cache; the limiter has its own.
 */
#include "auth/key_check.h"

#include <openssl/crypto.h>

#include "absl/time/clock.h"
#include "auth/api_key.h"
#include "auth/scopes.h"
#include "core/log.h"

namespace lw {
namespace {

constexpr std::string_view kScheme = "Bearer ";

bool adminTokenMatches(std::string_view got, const std::string& want) {
  // An empty setting means no administrator token; without this test "Bearer " with nothing after
  // it would match.
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

Caller callerOf(const StoredKey& key) {
  // Stored scopes that do not parse leave the caller with none, so the key opens only routes that
  // accept any key.
  StatusOr<uint32_t> scopes = parseScopeText(key.scopes);
  return Caller{.application = true,
                .appId = key.applicationId,
                .appName = key.applicationName,
                .keyPrefix = key.prefix,
                .scopes = scopes.ok() ? *scopes : 0,
                .messagesPerSecond = key.limits.messagesPerSecond.value_or(0),
                .messagesPerDay = key.limits.messagesPerDay.value_or(0)};
}

}  // namespace

StatusOr<std::optional<StoredKey>> KeyCheck::lookup(const std::string& prefix, absl::Time now) {
  {
    // The lock is released before the store is read, so a slow read does not hold up requests for
    // cached keys. Two requests may then read the same prefix, and the later write simply replaces
    // the earlier.
    MutexLock lock(&mu_);
    auto it = cache_.find(prefix);
    if (it != cache_.end() && now - it->second.readAt < settings_.cacheTtl) return it->second.key;
  }
  StatusOr<std::optional<StoredKey>> found = store_.findKey(prefix);
  if (!found.ok()) return found;
  MutexLock lock(&mu_);
  // Only stored prefixes are kept, so guessed ones cannot grow the cache;
  // stale entries are dropped as the cache is written.
  absl::erase_if(cache_, [&](const auto& e) { return now - e.second.readAt >= settings_.cacheTtl; });
  // `now` was taken before the read, so a slow read shortens the entry's life rather than
  // lengthening it.
  if (*found) cache_[prefix] = Cached{.key = **found, .readAt = now};
  return found;
}

StatusOr<std::optional<Caller>> KeyCheck::identify(std::string_view token, absl::Time now) {
  if (adminTokenMatches(token, settings_.adminToken)) return std::optional<Caller>(Caller{});
  std::optional<std::string> prefix = apiKeyPrefix(token);
  if (!prefix) return std::optional<Caller>();
  StatusOr<std::optional<StoredKey>> key = lookup(*prefix, now);
  if (!key.ok()) return key.status();
  // The prefix is public and proves nothing by itself; the hash of the whole token is compared
  // even for a cached key.
  if (!*key || (*key)->revoked || !apiKeyMatches(token, (*key)->hashHex)) {
    return std::optional<Caller>();
  }
  return std::optional<Caller>(callerOf(**key));
}

AuthResult KeyCheck::check(std::string_view authorization, std::string_view remoteAddr) {
  const absl::Time now = absl::Now();
  if (int64_t wait = failures_.blockedFor(remoteAddr, now); wait > 0) {
    return {.outcome = AuthOutcome::kThrottled, .retryAfterSeconds = wait};
  }
  std::optional<Caller> who;
  if (authorization.starts_with(kScheme)) {
    StatusOr<std::optional<Caller>> identified =
        identify(authorization.substr(kScheme.size()), now);
    // A failed read says nothing about the key, so it is not counted against the address.
    if (!identified.ok()) {
      logf("key check: reading the key failed: %s", logSafe(errorText(identified.status())));
      return {.outcome = AuthOutcome::kUnavailable, .retryAfterSeconds = 1};
    }
    who = *std::move(identified);
  }
  // A missing header or another scheme lands here too and counts as a failure. The scheme is
  // matched with exact case.
  if (!who) {
    failures_.noteFailure(remoteAddr, now);
    return {.outcome = AuthOutcome::kUnauthorized};
  }
  return {.outcome = AuthOutcome::kAllowed, .caller = *std::move(who)};
}

}  // namespace lw
