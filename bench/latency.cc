/*
 * Runs an operation back to back on several threads and reduces the timings to one result. Each
 * thread starts its next call only after the last one returned, until the shared deadline or
 * budget is reached. Once all threads have joined, their timings are merged and sorted for the
 * percentiles.
 */
#include "latency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Adding 0.5 rounds to the nearest rank: ten samples at 0.99 give 9.41, so index 9, the largest.
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

LoadResult runClosedLoop(int conns, double seconds, int64_t maxOps,
                         const std::function<bool(int, int64_t)>& op) {
  std::atomic<int64_t> budget{maxOps};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<double>> latencies(conns);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      // The deadline is tested first, so a late thread takes no budget; the counter may drop below
      // zero, yet at most maxOps calls run.
      for (int64_t n = 0; Clock::now() < deadline && budget.fetch_sub(1) > 0; ++n) {
        const Clock::time_point began = Clock::now();
        const bool ok = op(t, n);
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (ok) {
          // No lock is needed, as each thread appends to its own vector; failed calls leave no
          // timing.
          latencies[t].push_back(ms);
        } else {
          errors.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  r.ok = static_cast<int64_t>(all.size());
  r.errors = errors.load();
  r.p50Ms = percentile(all, 0.50);
  r.p99Ms = percentile(all, 0.99);
  return r;
}

std::string formatResult(const LoadResult& r) {
  return absl::StrFormat("rps=%.1f p50_ms=%.3f p99_ms=%.3f ok=%d errors=%d seconds=%.2f", r.rps(),
                         r.p50Ms, r.p99Ms, r.ok, r.errors, r.seconds);
}

}  // namespace lw::bench
