// FailedAuthLimiter: bounds guessing of keys. Each client address may fail
// authentication `perMinute` times in a minute-long window; after that
// every attempt from it, right or wrong, is refused until the window ends
// (so a guess that hits tells the guesser nothing while refused). An
// address is its host part without the port.
//
// Owns: the per-address counts of the current windows (at most kMaxTracked
// addresses; beyond that the finished windows are dropped, then all).
// Thread-safe.
#ifndef LARK_WIRE_AUTH_FAILED_AUTH_LIMITER_H_
#define LARK_WIRE_AUTH_FAILED_AUTH_LIMITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "core/mutex.h"

namespace lw {

class FailedAuthLimiter {
 public:
  static constexpr size_t kMaxTracked = 100000;

  explicit FailedAuthLimiter(int64_t perMinute) : perMinute_(perMinute) {}
  FailedAuthLimiter(const FailedAuthLimiter&) = delete;
  FailedAuthLimiter& operator=(const FailedAuthLimiter&) = delete;

  // Seconds until the address may try again, or 0 when it may now.
  int64_t blockedFor(std::string_view remoteAddr, absl::Time now);
  void noteFailure(std::string_view remoteAddr, absl::Time now);

 private:
  struct Window {
    absl::Time start;
    int64_t failures = 0;
  };
  static std::string addressOf(std::string_view remoteAddr);

  const int64_t perMinute_;
  Mutex mu_;
  absl::flat_hash_map<std::string, Window> windows_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lw

#endif  // LARK_WIRE_AUTH_FAILED_AUTH_LIMITER_H_
