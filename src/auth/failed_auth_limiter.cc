/*
 * Counts failures per client address in fixed one-minute windows. The caller asks blockedFor
 * before trying a key and calls noteFailure after a failed try; blockedFor itself changes no
 * count.
 */
#include "auth/failed_auth_limiter.h"

#include <cmath>

#include "absl/container/flat_hash_map.h"

namespace lw {
namespace {

constexpr absl::Duration kWindow = absl::Minutes(1);

}  // namespace

std::string FailedAuthLimiter::addressOf(std::string_view remoteAddr) {
  // "1.2.3.4:5678" or "[::1]:5678": the part before the port.
  if (remoteAddr.starts_with("[")) {
    size_t close = remoteAddr.find(']');
    // Without a closing bracket the count is larger than what remains, and substr stops at the
    // end.
    return std::string(remoteAddr.substr(1, close == std::string_view::npos ? remoteAddr.size()
                                                                            : close - 1));
  }
  size_t colon = remoteAddr.rfind(':');
  // Only a single colon marks a port. A bare IPv6 address such as "::1" has several and is kept
  // whole.
  if (colon != std::string_view::npos && remoteAddr.find(':') == colon) {
    return std::string(remoteAddr.substr(0, colon));
  }
  return std::string(remoteAddr);
}

int64_t FailedAuthLimiter::blockedFor(std::string_view remoteAddr, absl::Time now) {
  MutexLock lock(&mu_);
  auto it = windows_.find(addressOf(remoteAddr));
  if (it == windows_.end()) return 0;
  // The window runs from its first failure and later ones do not extend it.
  const absl::Time end = it->second.start + kWindow;
  if (now >= end || it->second.failures < perMinute_) return 0;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(absl::ToDoubleSeconds(end - now))));
}

void FailedAuthLimiter::noteFailure(std::string_view remoteAddr, absl::Time now) {
  MutexLock lock(&mu_);
  if (windows_.size() >= kMaxTracked) {
    absl::erase_if(windows_, [now](const auto& entry) { return now >= entry.second.start + kWindow; });
    if (windows_.size() >= kMaxTracked) windows_.clear();
  }
  Window& w = windows_[addressOf(remoteAddr)];
  // Zero failures means the entry was just inserted by operator[], so its start is not yet set.
  if (w.failures == 0 || now >= w.start + kWindow) w = Window{.start = now, .failures = 0};
  ++w.failures;
}

}  // namespace lw
