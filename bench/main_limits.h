// The pool limits src/main.cc sets; keep the two in step so the SQL
// ceilings queue for connections exactly as the service does.
#ifndef LARK_WIRE_BENCH_MAIN_LIMITS_H_
#define LARK_WIRE_BENCH_MAIN_LIMITS_H_

#include "absl/time/time.h"
#include "storage/db.h"

namespace lw::bench {

inline const PoolLimits kServicePoolLimits{5, 20, absl::Minutes(5)};

}  // namespace lw::bench

#endif  // LARK_WIRE_BENCH_MAIN_LIMITS_H_
