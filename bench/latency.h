// Closed-loop load: `conns` threads each run one operation after another
// until the time or the operation budget is used up, and the latencies are
// summed up as wrk does (requests per second, p50, p99).
#ifndef LARK_WIRE_BENCH_LATENCY_H_
#define LARK_WIRE_BENCH_LATENCY_H_

#include <cstdint>
#include <functional>
#include <string>

namespace lw::bench {

struct LoadResult {
  int64_t ok = 0;
  int64_t errors = 0;
  double seconds = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double rps() const { return seconds > 0 ? ok / seconds : 0; }
};

// `op(thread, n)` runs the n-th operation of that thread; false counts as an
// error. Stops after `seconds` or `maxOps` operations in all, whichever
// comes first.
LoadResult runClosedLoop(int conns, double seconds, int64_t maxOps,
                         const std::function<bool(int thread, int64_t n)>& op);

// One line of "key=value" pairs that scripts/bench reads.
std::string formatResult(const LoadResult& r);

}  // namespace lw::bench

#endif  // LARK_WIRE_BENCH_LATENCY_H_
