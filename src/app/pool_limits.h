// The limits the service's database pools run with, from the configuration.
// The benchmarks' SQL ceilings use the same ones, so they queue for
// connections exactly as the service does.
#ifndef LARK_WIRE_APP_POOL_LIMITS_H_
#define LARK_WIRE_APP_POOL_LIMITS_H_

#include "core/config.h"
#include "storage/db.h"

namespace lw {

// LARK_WIRE_DB_MAX_CONNECTIONS open at most, and every one may stay idle:
// under steady load, closing the ones beyond a few only to open them again
// costs a connect and the session's set-up per borrow.
PoolLimits servicePoolLimits(const Config& cfg);

}  // namespace lw

#endif  // LARK_WIRE_APP_POOL_LIMITS_H_
