/*
 * Paces sends by keeping due times for the next message and the next segment and moving them
 * forward by an interval per send. A sender takes a slot through wait or reserve, then asks
 * tryPost just before posting; reserve reads the post clocks, but only tryPost moves them. One
 * mutex makes each decision and its update a single step.
 */
#include "worker/pacer.h"

#include <algorithm>
#include <thread>

namespace lw {

PacingIntervals pacingIntervals(int64_t msgMps, int64_t segMps, int64_t segments) {
  if (msgMps <= 0) msgMps = 1;
  if (segMps <= 0) segMps = 1;
  if (segments <= 0) segments = 1;
  constexpr int64_t kSecond = 1'000'000'000;
  // Three segments at 2 per second take 1.5 s.
  double seg = 1e9 * static_cast<double>(segments) / static_cast<double>(segMps);
  return PacingIntervals{std::chrono::nanoseconds(kSecond / msgMps),
                         std::chrono::nanoseconds(static_cast<int64_t>(seg))};
}

MonoTime reservePacingSlot(MonoTime now, const PacingIntervals& intervals, MonoTime* nextMsgAt,
                           MonoTime* nextSegAt) {
  MonoTime sendAt = std::max({now, *nextMsgAt, *nextSegAt});
  *nextMsgAt = sendAt + intervals.message;
  *nextSegAt = sendAt + intervals.segment;
  return sendAt;
}

void Pacer::wait(int64_t segments) { std::this_thread::sleep_until(reserve(segments)); }

MonoTime Pacer::reserve(int64_t segments) {
  const PacingIntervals intervals = pacingIntervals(msgMps_, segMps_, segments);
  const MonoTime now = MonoClock::now();
  MonoTime sendAt;
  std::function<void()> hook;
  {
    MutexLock lock(&mu_);
    const MonoTime admitted = std::max({now, nextPostMsgAt_, nextPostSegAt_});
    sendAt = reservePacingSlot(admitted, intervals, &nextMsgAt_, &nextSegAt_);
    hook = duringWait_;
  }
  // Called on a copy with the mutex released, so the hook may itself use the pacer without
  // deadlock.
  if (hook) hook();
  return sendAt;
}

bool Pacer::tryPost(int64_t segments) {
  const PacingIntervals intervals = pacingIntervals(msgMps_, segMps_, segments);
  // Tolerance comes from a single segment, so a long message earns no extra leeway.
  const PacingIntervals one = pacingIntervals(msgMps_, segMps_, 1);
  // Under one interval: n posts admitted this way span at least (n - 1)
  // intervals less the tolerance, which keeps a second at rate + 1. Half an
  // interval leaves the other half for the jitter between the decision and
  // the request reaching Twilio.
  const auto msgTolerance = one.message / 2;
  const auto segTolerance = one.segment / 2;
  const MonoTime now = MonoClock::now();
  MutexLock lock(&mu_);
  if (now < nextPostMsgAt_ - msgTolerance || now < nextPostSegAt_ - segTolerance) return false;
  // Counting from the due time keeps early posts from gaining: with 100 ms intervals, one due at
  // 100 but admitted at 60 sets the next to 200, not 160.
  nextPostMsgAt_ = std::max(now, nextPostMsgAt_) + intervals.message;
  nextPostSegAt_ = std::max(now, nextPostSegAt_) + intervals.segment;
  return true;
}

void Pacer::setDuringWaitForTest(std::function<void()> hook) {
  MutexLock lock(&mu_);
  duringWait_ = std::move(hook);
}

}  // namespace lw
