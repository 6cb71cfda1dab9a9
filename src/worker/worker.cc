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
  outcomes_.resumeRecording();
  stopRequested_ = false;
  thread_ = std::thread([this] { run(); });
}

void Worker::run() {
  // On the thread, so that a slow Twilio does not hold up the start.
  requeueStale();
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
    if (staleRecoveryAsked_.exchange(false) || absl::Now() - lastStaleRecovery >= staleInterval) {
      requeueStale();
      lastStaleRecovery = absl::Now();
    }
    handled = processOnce();
  }
  setState("stopped", false, false, "");
}

void Worker::requestStop() {
  absl::Duration grace;
  {
    MutexLock lock(&mu_);
    grace = recordGrace_;
  }
  stopRequested_ = true;
  outcomes_.stopRecordingWithin(grace);
  wake_.notify();
}

void Worker::stop() {
  if (!thread_.joinable()) return;
  requestStop();
  thread_.join();
}

void Worker::wake() { wake_.notify(); }

void Worker::recoverStaleSoon() {
  staleRecoveryAsked_ = true;
  wake_.notify();
}

void Worker::requeueStale() {
  StatusOr<std::vector<StaleSend>> stale = queue_.staleSends(kStaleBatch);
  if (!stale.ok()) return;  // the next recovery looks again
  for (const StaleSend& s : *stale) {
    // One Twilio that cannot be asked would cost every other item its own
    // time-out as well: they wait for the next recovery.
    if (stopRequested_ || !reconcile(s)) return;
  }
}

bool Worker::reconcile(const StaleSend& stale) {
  QueueItem item = stale.item;
  StatusOr<std::vector<TwilioListedMessage>> found =
      twilio_.findSent(item.to, item.from, item.body, stale.attemptBegan);
  if (!found.ok()) {
    logf("reconcile queue item %s with Twilio: %s; it stays %s until Twilio can be asked",
         item.id, errorText(found.status()), item.status);
    return false;
  }
  for (const TwilioListedMessage& m : *found) {
    // A message already stored for another item is that item's send.
    std::optional<std::string> owner = queue_.messageIdForSid(m.sid);
    if (owner && *owner != item.messageId) continue;
    logf("reconcile queue item %s with Twilio: sent as %s", item.id, m.sid);
    (void)outcomes_.sent(item, TwilioSent{.sid = m.sid, .segments = m.segments},
                         m.dateCreated);
    return true;
  }
  (void)queue_.requeueStale(stale);
  return true;
}

bool Worker::processOnce() {
  StatusOr<QueueItem> claimed = queue_.claimNext();
  if (!claimed.ok()) {
    if (!isKind(claimed.status(), ErrorKind::kNotFound)) {
      // A database that is down fails every pass; one line per interval.
      claimFailureLog_.log("claim queue item: " + logSafe(errorText(claimed.status())));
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
  pacer_.wait(item.estimatedSegments);
  // After the wait, right before the post: a STOP stored while the item
  // waited for its slot stops it.
  if (std::string reason = check_.check(item).reason; !reason.empty()) {
    outcomes_.refused(item, reason);
    return;
  }
  // A stop asked for while the item waited begins no post: a holder that
  // lost the worker lease must not send after it. The item stays "sending"
  // without an attempt at Twilio; the stale recovery finds it missing from
  // Twilio's list and queues it again.
  if (stopRequested_) return;
  const absl::Time now = absl::Now();
  StatusOr<TwilioSent> sent = send(item);
  if (!sent.ok()) {
    if (twilioOutcomeUnknown(sent.status())) {
      outcomes_.outcomeUnknown(item, errorText(sent.status()));
    } else {
      outcomes_.sendFailed(item, sent.status());
    }
    return;
  }
  if (sent->sid.empty()) {
    // Accepted, says the status, yet without the SID that ties the message
    // to its callbacks: which message this is only the list can tell.
    outcomes_.outcomeUnknown(item, "Twilio accepted the send without a message SID");
    return;
  }
  outcomes_.sent(item, *sent, now);
}

StatusOr<TwilioSent> Worker::send(const QueueItem& item) {
  inFlight_.inc();
  const auto start = std::chrono::steady_clock::now();
  StatusOr<TwilioSent> sent = twilio_.send(item.to, item.from, item.body);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  inFlight_.dec();
  // "rejected": Twilio answered with an error; "error": no answer at all.
  const char* result = sent.ok()                                   ? "accepted"
                       : !twilioErrorMessage(sent.status()).empty() ? "rejected"
                                                                    : "error";
  twilioLatency_.labels({result}).observe(took.count());
  return sent;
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

void Worker::setRecordGraceForTest(absl::Duration grace) {
  MutexLock lock(&mu_);
  recordGrace_ = grace;
}

}  // namespace lw
