// Pacer: send pacing at two global rates at once, messages per second and
// segments per second.
//
// Two pairs of clocks. The slot clocks hand out consecutive slots, so that
// concurrent senders run their pre-send checks spread out in claim order
// rather than all at once. The post clocks are the rate itself: they are
// measured at the post, right before the request is written, and admit a
// post only when the previous one is far enough behind (less a tolerance
// under one interval, so a check that ran a little faster than the one
// before it does not lose its turn). However late the checks run (a
// database stall), the posts never bunch: any one-second window holds at
// most the rate plus one at its edge.
//
// Owns: the clocks. Thread-safe.
#ifndef LARK_WIRE_WORKER_PACER_H_
#define LARK_WIRE_WORKER_PACER_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"

namespace lw {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

struct PacingIntervals {
  std::chrono::nanoseconds message;
  std::chrono::nanoseconds segment;
};

// Rates and segment counts of 0 or less count as 1. The message interval
// drops the remainder of 1e9 / msgMps; the segment interval is computed in
// floating point and truncated to whole nanoseconds.
PacingIntervals pacingIntervals(int64_t msgMps, int64_t segMps, int64_t segments);

// Reserves the earliest start both clocks allow at `now` and moves both
// clocks past this send.
MonoTime reservePacingSlot(MonoTime now, const PacingIntervals& intervals, MonoTime* nextMsgAt,
                           MonoTime* nextSegAt);

class Pacer {
 public:
  Pacer(int64_t msgMps, int64_t segMps) : msgMps_(msgMps), segMps_(segMps) {}
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Reserves the next slot for a send of `segments` and sleeps until it.
  // The sleep is never cut short: the slot is used up either way, and the
  // send it was reserved for is meant to go out.
  void wait(int64_t segments);
  // Reserves the next slot for a send of `segments` and returns when it
  // starts, for a caller that sleeps on its own terms (and may give the
  // slot up). The slot is used up either way. Never earlier than the post
  // clocks admit a post.
  MonoTime reserve(int64_t segments);
  // Whether a send of `segments` may be posted now by the post clocks; when
  // it may, the clocks count it as posted now. A caller told no waits for a
  // new slot and checks its item again before it asks once more.
  bool tryPost(int64_t segments);

  // Runs `hook` during each wait, after the slot is reserved and before the
  // sleep: a test's stand-in for whatever happens while a send waits.
  void setDuringWaitForTest(std::function<void()> hook);

 private:
  const int64_t msgMps_;
  const int64_t segMps_;
  Mutex mu_;
  // On the monotonic clock; the zero point lies before any real reading, so
  // the first send never waits.
  MonoTime nextMsgAt_ ABSL_GUARDED_BY(mu_){};
  MonoTime nextSegAt_ ABSL_GUARDED_BY(mu_){};
  MonoTime nextPostMsgAt_ ABSL_GUARDED_BY(mu_){};
  MonoTime nextPostSegAt_ ABSL_GUARDED_BY(mu_){};
  std::function<void()> duringWait_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_PACER_H_
