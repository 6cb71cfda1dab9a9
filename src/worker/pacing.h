// Send pacing: two global rates at once, messages per second and segments
// per second, kept as two clocks of the earliest next start.
#ifndef LARK_WIRE_WORKER_PACING_H_
#define LARK_WIRE_WORKER_PACING_H_

#include <chrono>
#include <cstdint>

namespace lw {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

struct PacingIntervals {
  std::chrono::nanoseconds message;
  std::chrono::nanoseconds segment;
};

// Rates and segment counts of 0 or less count as 1. The message interval
// drops the remainder of 1e9 / msgMPS; the segment interval is computed in
// floating point and truncated to whole nanoseconds.
PacingIntervals pacingIntervals(int64_t msgMps, int64_t segMps, int64_t segments);

// Reserves the earliest start both clocks allow at `now` and moves both
// clocks past this send. The caller holds the lock guarding the clocks.
MonoTime reservePacingSlot(MonoTime now, const PacingIntervals& intervals, MonoTime* nextMsgAt,
                           MonoTime* nextSegAt);

}  // namespace lw

#endif  // LARK_WIRE_WORKER_PACING_H_
