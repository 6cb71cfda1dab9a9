// AppRateLimiter: each application's messages-per-second limit at intake,
// as a token bucket per application holding at most one second's worth
// (and at least one message). It counts on this instance: N instances
// behind a balancer accept up to N times the rate between them.
//
// Owns: the buckets, one per application that has sent. Thread-safe.
#ifndef LARK_WIRE_AUTH_APP_RATE_LIMITER_H_
#define LARK_WIRE_AUTH_APP_RATE_LIMITER_H_

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "core/mutex.h"

namespace lw {

class AppRateLimiter {
 public:
  AppRateLimiter() = default;
  AppRateLimiter(const AppRateLimiter&) = delete;
  AppRateLimiter& operator=(const AppRateLimiter&) = delete;

  // Takes one message from the application's bucket at `perSecond`
  // (0 or less: no limit). 0 when taken, else the whole seconds until one
  // will be there (at least 1), and nothing is taken.
  int64_t take(const std::string& appId, double perSecond, absl::Time now);

 private:
  struct Bucket {
    double tokens = 0;
    absl::Time refilledAt;
  };
  Mutex mu_;
  absl::flat_hash_map<std::string, Bucket> buckets_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lw

#endif  // LARK_WIRE_AUTH_APP_RATE_LIMITER_H_
