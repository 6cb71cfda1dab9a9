/*
 * Refills an application's bucket only when it is asked, from the time passed since its last call,
 * then takes a token or works out the wait.
 */
#include "auth/app_rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace lw {

int64_t AppRateLimiter::take(const std::string& appId, double perSecond, absl::Time now) {
  if (perSecond <= 0) return 0;
  const double capacity = std::max(1.0, perSecond);
  MutexLock lock(&mu_);
  auto [it, fresh] = buckets_.try_emplace(appId, Bucket{.tokens = capacity, .refilledAt = now});
  Bucket& b = it->second;
  if (!fresh) {
    // A clock that stepped back counts as no time passed, so tokens never shrink here.
    const double elapsed = std::max(0.0, absl::ToDoubleSeconds(now - b.refilledAt));
    b.tokens = std::min(capacity, b.tokens + elapsed * perSecond);
    b.refilledAt = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return 0;
  }
  // At 0.5 per second an empty bucket gives 1 / 0.5 = 2 seconds.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1.0 - b.tokens) / perSecond)));
}

}  // namespace lw
