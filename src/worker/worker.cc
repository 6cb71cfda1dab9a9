#include "worker/worker.h"

#include "core/log.h"

namespace lw {

Worker::~Worker() { stop(); }

void Worker::start() {
  if (thread_.joinable()) return;
  {
    MutexLock lock(&mu_);
    startedAt_ = absl::Now();
  }
  setState("idle", true, false, "");
  requeueStale();
  stopRequested_ = false;
  thread_ = std::thread([this] { run(); });
}

void Worker::run() {
  absl::Time lastStaleRecovery = absl::Now();
  bool handled = false;
  while (!stopRequested_) {
    std::chrono::milliseconds tick;
    absl::Duration staleInterval;
    {
      MutexLock lock(&mu_);
      tick = tick_;
      staleInterval = staleRecoveryInterval_;
    }
    // After a handled item the next pass starts at once, so the pacing,
    // not the tick, sets the send rate.
    if (!handled) wake_.waitFor(tick);
    if (stopRequested_) break;
    // An item left "sending" by a process that restarted within the stale
    // window would otherwise never be claimed again.
    if (absl::Now() - lastStaleRecovery >= staleInterval) {
      requeueStale();
      lastStaleRecovery = absl::Now();
    }
    handled = processOnce();
  }
  setState("stopped", false, false, "");
}

void Worker::requestStop() {
  stopRequested_ = true;
  wake_.notify();
}

void Worker::stop() {
  if (!thread_.joinable()) return;
  requestStop();
  thread_.join();
}

void Worker::wake() { wake_.notify(); }

void Worker::requeueStale() { (void)queue_.requeueStale(); }

bool Worker::processOnce() {
  StatusOr<QueueItem> claimed = queue_.claimNext();
  if (!claimed.ok()) {
    if (!isKind(claimed.status(), ErrorKind::kNotFound)) {
      logf("claim queue item: %s", errorText(claimed.status()));
    }
    setState("idle", true, false, "");
    return false;
  }
  QueueItem item = *std::move(claimed);
  setState("processing", true, true, item.id);
  handleClaimedItem(item);
  setState("idle", true, false, "");
  return true;
}

void Worker::handleClaimedItem(QueueItem& item) {
  if (std::string reason = check_.check(item).reason; !reason.empty()) {
    outcomes_.refused(item, reason);
    return;
  }
  pacer_.wait(item.estimatedSegments);
  const absl::Time now = absl::Now();
  StatusOr<TwilioSent> sent = twilio_.send(item.to, item.from, item.body);
  if (!sent.ok()) {
    outcomes_.sendFailed(item, sent.status());
    return;
  }
  outcomes_.sent(item, *sent, now);
}

void Worker::setState(const std::string& state, bool running, bool processing,
                      const std::string& queueId) {
  WorkerStatus next;
  next.state = state;
  next.running = running;
  next.processing = processing;
  next.currentQueueId = queueId;
  next.lastActivityAt = absl::Now();
  MutexLock lock(&mu_);
  if (startedAt_ != absl::InfinitePast()) next.startedAt = startedAt_;
  state_ = std::move(next);
}

WorkerStatus Worker::status() {
  WorkerStatus copy;
  {
    MutexLock lock(&mu_);
    copy = state_;
  }
  const QueueCounts counts = queue_.counts();
  copy.queuedCount = counts.queued;
  copy.processingCount = counts.processing;
  copy.failedCount = counts.failed;
  copy.queueDepth = counts.depth;
  copy.stuckCount = counts.stuck;
  copy.pendingRetryCount = counts.pendingRetry;
  return copy;
}

void Worker::setStaleRecoveryIntervalForTest(absl::Duration interval) {
  MutexLock lock(&mu_);
  staleRecoveryInterval_ = interval;
}

void Worker::setTickForTest(std::chrono::milliseconds tick) {
  MutexLock lock(&mu_);
  tick_ = tick;
}

}  // namespace lw
