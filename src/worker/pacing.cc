#include "worker/pacing.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/app.h"

namespace lw {

PacingIntervals pacingIntervals(int64_t msgMps, int64_t segMps, int64_t segments) {
  if (msgMps <= 0) msgMps = 1;
  if (segMps <= 0) segMps = 1;
  if (segments <= 0) segments = 1;
  constexpr int64_t kSecond = 1'000'000'000;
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

// The sleep is never cut short, not even by a stop request: the reserved
// slot has been used up either way, and the pass under way is meant to
// finish its send.
void App::waitForRateLimit(int64_t segments) {
  PacingIntervals intervals = pacingIntervals(cfg.globalMps, cfg.globalSegmentMps, segments);
  MonoTime now = MonoClock::now();
  MonoTime sendAt;
  {
    std::lock_guard<std::mutex> lock(limitMu);
    sendAt = reservePacingSlot(now, intervals, &nextMsgAt, &nextSegAt);
  }
  std::this_thread::sleep_until(sendAt);
}

}  // namespace lw
