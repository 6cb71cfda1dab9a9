/*
 * Retries run on the caller's thread, with the write itself made outside mu_, so another thread
 * can set the stop deadline even during a slow write.
 */
#include "worker/record_retry.h"

#include <algorithm>

#include "absl/time/clock.h"

namespace lw {

Status RecordRetry::untilCommitted(const std::function<Status()>& write) {
  absl::Duration pause = firstPause_;
  for (;;) {
    Status written = write();
    if (written.ok()) return written;
    MutexLock lock(&mu_);
    // Checked only after a failed write, so even a call made past the deadline writes once.
    if (absl::Now() >= giveUpAt_) return written;
    const absl::Time wakeAt = std::min(absl::Now() + pause, giveUpAt_);
    // Spurious wakes only shorten one pause.
    changed_.waitWithDeadline(&mu_, wakeAt);
    pause = std::min(pause * 2, maxPause_);
  }
}

void RecordRetry::stopWithin(absl::Duration grace) {
  {
    MutexLock lock(&mu_);
    giveUpAt_ = std::min(giveUpAt_, absl::Now() + grace);
  }
  changed_.signalAll();
}

void RecordRetry::resume() {
  MutexLock lock(&mu_);
  giveUpAt_ = absl::InfiniteFuture();
}

}  // namespace lw
