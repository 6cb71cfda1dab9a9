/*
 * Turns the configured connection count and wait into pool limits, with a fixed five-minute
 * connection lifetime.
 */
#include "app/pool_limits.h"

namespace lw {

PoolLimits servicePoolLimits(const Config& cfg) {
  const int maxOpen = static_cast<int>(cfg.dbMaxConnections);
  return PoolLimits{.maxIdle = maxOpen,
                    .maxOpen = maxOpen,
                    .maxLifetime = absl::Minutes(5),
                    .maxWait = cfg.dbPoolWait};
}

}  // namespace lw
