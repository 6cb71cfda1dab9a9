#include "worker/worker.h"

#include "core/log_context.h"

#include <algorithm>
#include <set>
#include <utility>

#include "absl/time/clock.h"
#include "core/log.h"
#include "intake/schedule.h"
#include "core/log_context.h"
#include "twilio/attempt_match.h"

namespace lw {
namespace {

// What an operator reads on an item parked because Twilio's list could not
// say which message, if any, was its attempt's.
constexpr char kUnknownOutcomeReason[] = "unknown outcome";

}  // namespace

Worker::Worker(QueueStore& queue, PreSendCheck& check, Pacer& pacer, const TwilioClient& twilio,
               Outcomes& outcomes, ServiceMetrics& metrics, int64_t maxSendsInFlight)
    : queue_(queue),
      check_(check),
      pacer_(pacer),
      twilio_(twilio),
      outcomes_(outcomes),
      inFlightGauge_(metrics.sendsInFlight),
      twilioLatency_(metrics.twilioLatency),
      maxSendsInFlight_(std::clamp<int64_t>(maxSendsInFlight, 1,
                                            static_cast<int64_t>(QueueStore::kMaxBusyPhones))) {}

Worker::~Worker() { stop(); }

// ---- Lifecycle ------------------------------------------------------------

void Worker::start() {
  MutexLock life(&lifecycleMu_);
  if (!senders_.empty()) {
    if (!stopping()) return;
    // A run asked to stop: it ends (its posts recorded) before the next
    // begins, so the two never overlap.
    joinSenders();
  }
  outcomes_.resumeRecording();
  {
    MutexLock lock(&mu_);
    stopping_ = false;
    staleRecovered_ = false;
    nudges_ = 0;
    liveSenders_ = maxSendsInFlight_;
    state_ = "idle";
    running_ = true;
    startedAt_ = absl::Now();
    touch();
  }
  for (int64_t i = 0; i < maxSendsInFlight_; ++i) {
    senders_.emplace_back([this, lead = i == 0] { runSender(lead); });
  }
}

void Worker::requestStop() {
  absl::Duration grace;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    grace = recordGrace_;
  }
  outcomes_.stopRecordingWithin(grace);
  workCv_.signalAll();
  stopCv_.signalAll();
  aheadCv_.signalAll();
}

void Worker::stop() {
  MutexLock life(&lifecycleMu_);
  if (senders_.empty()) return;
  requestStop();
  joinSenders();
}

void Worker::joinSenders() {
  for (std::thread& t : senders_) t.join();
  senders_.clear();
}

void Worker::wake() {
  {
    MutexLock lock(&mu_);
    // One nudge per sender is all that can be used.
    nudges_ = std::min(nudges_ + 1, maxSendsInFlight_);
  }
  workCv_.signal();
}

void Worker::recoverStaleSoon() {
  {
    MutexLock lock(&mu_);
    staleRecoveryAsked_ = true;
  }
  // Only the lead sender recovers; it may not be the one a signal wakes.
  workCv_.signalAll();
}

bool Worker::stopping() {
  MutexLock lock(&mu_);
  return stopping_;
}

// ---- Senders --------------------------------------------------------------

void Worker::runSender(bool lead) {
  LogScope logScope("worker", "");
  absl::Duration staleInterval;
  if (lead) {
    // On a sender, so that a slow Twilio does not hold up the start; before
    // any claim, as with a single sender.
    requeueStale();
    MutexLock lock(&mu_);
    staleRecovered_ = true;
    workCv_.signalAll();
  } else {
    MutexLock lock(&mu_);
    while (!staleRecovered_ && !stopping_) workCv_.wait(&mu_);
  }
  absl::Time lastStaleRecovery = absl::Now();
  bool handled = false;
  for (;;) {
    // After a handled item the next pass starts at once, so the pacing,
    // not the tick, sets the send rate.
    if (!handled && !waitForWork(lead)) break;
    if (stopping()) break;
    if (lead) {
      bool asked;
      {
        MutexLock lock(&mu_);
        staleInterval = staleRecoveryInterval_;
        asked = staleRecoveryAsked_;
        staleRecoveryAsked_ = false;
      }
      // An item left "sending" by a process that restarted within the stale
      // window would otherwise never be claimed again.
      if (asked || absl::Now() - lastStaleRecovery >= staleInterval) {
        requeueStale();
        lastStaleRecovery = absl::Now();
      }
    }
    handled = processOnce();
  }
  MutexLock lock(&mu_);
  if (--liveSenders_ == 0) {
    state_ = "stopped";
    running_ = false;
    touch();
  }
}

bool Worker::waitForWork(bool lead) {
  MutexLock lock(&mu_);
  const absl::Time deadline = absl::Now() + absl::FromChrono(tick_);
  while (!stopping_ && nudges_ == 0 && !(lead && staleRecoveryAsked_) &&
         !workCv_.waitWithDeadline(&mu_, deadline)) {
  }
  if (nudges_ > 0) --nudges_;
  return !stopping_;
}

bool Worker::processOnce() {
  std::optional<Claimed> claimed = claim();
  if (!claimed) return false;
  // More may be due: another idle sender looks too.
  if (maxSendsInFlight_ > 1) wake();
  handleClaimedItem(claimed->item);
  finish(claimed->ticket);
  return true;
}

std::optional<Worker::Claimed> Worker::claim() {
  MutexLock claimLock(&claimMu_);
  if (!waitForClaimTurn()) return std::nullopt;
  std::vector<std::string> busy;
  {
    MutexLock lock(&mu_);
    std::set<std::string> phones;
    for (const auto& [ticket, f] : inFlight_) phones.insert(f.phone);
    busy.assign(phones.begin(), phones.end());
  }
  // Only a caller of processOnce beside every sender gets here.
  if (busy.size() > QueueStore::kMaxBusyPhones) return std::nullopt;
  StatusOr<QueueItem> item = claimFairly(busy);
  if (!item.ok()) {
    if (!isKind(item.status(), ErrorKind::kNotFound)) {
      // A database that is down fails every pass; one line per interval.
      claimFailureLog_.log("claim queue item: " + logSafe(errorText(item.status())));
    }
    MutexLock lock(&mu_);
    passMade();
    return std::nullopt;
  }
  MutexLock lock(&mu_);
  Claimed claimed{.ticket = nextTicket_++, .item = *std::move(item)};
  inFlight_[claimed.ticket] = InFlight{claimed.item.id, claimed.item.to};
  ++awaitingSlot_;
  passMade();
  return claimed;
}

StatusOr<QueueItem> Worker::claimFairly(const std::vector<std::string>& busy) {
  // With messages of more than one application due, the turns decide whose
  // goes, among those with a high-priority message due when there are any,
  // so priority still comes first. A turn that finds nothing it may take
  // (its numbers busy) falls back to the plain claim.
  StatusOr<DueApps> due = queue_.appsWithDueItems();
  if (!due.ok()) {
    // The plain claim still sends, only without the turns.
    claimFailureLog_.log("find applications with messages due: " +
                         logSafe(errorText(due.status())));
    return queue_.claimNext(busy);
  }
  if (due->any.size() < 2) return queue_.claimNext(busy);
  const std::vector<std::string>& candidates = due->high.empty() ? due->any : due->high;
  const std::string app = turns_.next(candidates);
  StatusOr<QueueItem> item = queue_.claimNextOf(app, busy);
  if (item.ok()) {
    turns_.served(app);
    return item;
  }
  if (!isKind(item.status(), ErrorKind::kNotFound)) return item;
  return queue_.claimNext(busy);
}

bool Worker::waitForClaimTurn() {
  MutexLock lock(&mu_);
  while (awaitingSlot_ >= kMaxClaimedAhead) {
    if (stopping_) return false;
    aheadCv_.wait(&mu_);
  }
  return true;
}

void Worker::leftSlotWait() {
  {
    MutexLock lock(&mu_);
    --awaitingSlot_;
  }
  aheadCv_.signal();
}

void Worker::finish(uint64_t ticket) {
  MutexLock lock(&mu_);
  inFlight_.erase(ticket);
  touch();
}

void Worker::handleClaimedItem(QueueItem& item) {
  // Past its expiry already: ended at once, without taking a pacing slot.
  if (isExpiredAt(item, absl::Now())) {
    leftSlotWait();
    return outcomes_.expired(item);
  }
  // Lines about this item carry the id of the request that queued it.
  LogScope logScope("worker", item.requestId);
  const bool clear = clearToPost(item);
  leftSlotWait();
  if (!clear) return;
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

bool Worker::clearToPost(QueueItem& item) {
  for (;;) {
    // The slot spreads the senders' checks out in claim order.
    if (!waitForSlot(pacer_.reserve(item.estimatedSegments))) {
      giveBack(item);
      return false;
    }
    // After every wait, right before the post: a STOP stored while the item
    // waited stops it. The first pass holds the send's cap segments.
    RetrySafetyResult verdict = check_.checkBeforePost(item);
    if (verdict.code == kQueueExpired) {
      outcomes_.expired(item);
      return false;
    }
    if (verdict.code == "moved_on") {
      // Another holder took the attempt over: it is theirs to settle.
      logf("queue item %s: the attempt was taken over before its post; not posted", item.id);
      return false;
    }
    if (verdict.code == kDatabaseUnavailableCode) {
      // No answer is no refusal: an accepted message is not parked because
      // a database node failed under the check.
      giveBack(item);
      return false;
    }
    if (!verdict.reason.empty()) {
      outcomes_.refused(item, verdict.reason, verdict.code);
      return false;
    }
    switch (decideToPost(item)) {
      case PostDecision::kPost:
        return true;
      case PostDecision::kExpired:
        outcomes_.expired(item);
        return false;
      case PostDecision::kStopping:
        giveBack(item);
        return false;
      case PostDecision::kTooSoon:
        // The rate is measured at the post: a check that ended late (a
        // database stall) waits for a new slot and checks again.
        break;
    }
  }
}

bool Worker::waitForSlot(MonoTime slot) {
  MutexLock lock(&mu_);
  for (;;) {
    if (stopping_) return false;
    const MonoTime now = MonoClock::now();
    if (now >= slot) return true;
    stopCv_.waitWithDeadline(&mu_, absl::Now() + absl::FromChrono(slot - now));
  }
}

Worker::PostDecision Worker::decideToPost(const QueueItem& item) {
  MutexLock lock(&mu_);
  if (stopping_) return PostDecision::kStopping;
  // The last look before the post, after the gate's: nothing waits between
  // this and the request.
  if (isExpiredAt(item, absl::Now())) return PostDecision::kExpired;
  return pacer_.tryPost(item.estimatedSegments) ? PostDecision::kPost : PostDecision::kTooSoon;
}

void Worker::giveBack(const QueueItem& item) {
  // The database away (a cluster node lost, as when the check before it
  // failed) is asked again for a few seconds: giving back twice changes
  // nothing, and an item left "sending" waits for the stale recovery.
  StatusOr<Settled> released = queue_.releaseUnsent(item);
  absl::Duration pause = absl::Milliseconds(250);
  for (int ask = 1; ask < kGiveBackAsks && !released.ok() &&
                    (isKind(released.status(), ErrorKind::kUnavailable) ||
                     isKind(released.status(), ErrorKind::kBusy));
       ++ask) {
    absl::SleepFor(pause);
    pause = std::min(pause * 2, absl::Seconds(2));
    released = queue_.releaseUnsent(item);
  }
  if (released.ok() && *released != Settled::kMovedOn) return;
  // Left "sending" without a post: the stale recovery asks Twilio, finds
  // nothing and queues it again.
  giveBackFailureLog_.log("give back unsent queue item " + item.id + ": " +
                          (released.ok() ? std::string("the attempt's row has moved on")
                                         : logSafe(errorText(released.status()))));
}

StatusOr<TwilioSent> Worker::send(const QueueItem& item) {
  inFlightGauge_.inc();
  const auto start = std::chrono::steady_clock::now();
  StatusOr<TwilioSent> sent = twilio_.send(item.to, item.from, item.body,
                                           twilioValiditySeconds(item.expireAt, absl::Now()));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  inFlightGauge_.dec();
  // "rejected": Twilio answered with an error; "error": no answer at all.
  const char* result = sent.ok()                                   ? "accepted"
                       : !twilioErrorMessage(sent.status()).empty() ? "rejected"
                                                                    : "error";
  twilioLatency_.labels({result}).observe(took.count());
  return sent;
}

// ---- Stale recovery -------------------------------------------------------

void Worker::requeueStale() {
  StatusOr<std::vector<StaleSend>> stale = queue_.staleSends(kStaleBatch);
  if (!stale.ok()) return;  // the next recovery looks again
  std::set<std::string> ours;
  {
    MutexLock lock(&mu_);
    for (const auto& [ticket, f] : inFlight_) ours.insert(f.queueId);
  }
  for (const StaleSend& s : *stale) {
    // A send of ours that waits long for its slot or its record is in
    // hand, not stale: asking about it could queue it a second time.
    if (ours.count(s.item.id) > 0) continue;
    std::optional<uint64_t> held = holdNumberOf(s.item);
    if (!held) continue;
    // One Twilio that cannot be asked would cost every other item its own
    // time-out as well: they wait for the next recovery.
    const bool asked = !stopping() && reconcile(s);
    finish(*held);
    if (!asked) return;
  }
}

std::optional<uint64_t> Worker::holdNumberOf(const QueueItem& stale) {
  // Under the claim lock: no claim is between reading the numbers in
  // flight and entering its own.
  MutexLock claimLock(&claimMu_);
  MutexLock lock(&mu_);
  for (const auto& [ticket, f] : inFlight_) {
    if (f.phone == stale.to) return std::nullopt;
  }
  const uint64_t ticket = nextTicket_++;
  inFlight_[ticket] = InFlight{stale.id, stale.to};
  return ticket;
}

bool Worker::reconcile(const StaleSend& stale) {
  QueueItem item = stale.item;
  LogScope logScope("worker", item.requestId);
  StatusOr<std::vector<TwilioListedMessage>> listed =
      twilio_.listCandidates(item.to, item.from, stale.attemptBegan);
  if (!listed.ok()) {
    logf("reconcile queue item %s with Twilio: %s; it stays %s until Twilio can be asked",
         item.id, logSafe(errorText(listed.status())), item.status);
    return false;
  }
  // A message already stored for another item is that item's send.
  std::vector<TwilioListedMessage> candidates;
  for (TwilioListedMessage& m : *listed) {
    // A failed read keeps the candidate: it can only make the send count
    // as found (or ambiguous), never post it again.
    StatusOr<std::optional<std::string>> owner = queue_.messageIdForSid(m.sid);
    if (!owner.ok() || !*owner || **owner == item.messageId) candidates.push_back(std::move(m));
  }
  const AttemptLookup lookup = matchAttempt(candidates, item.body);
  switch (lookup.match) {
    case AttemptMatch::kFound:
      logf("reconcile queue item %s with Twilio: sent as %s", item.id, lookup.message.sid);
      (void)outcomes_.sent(
          item, TwilioSent{.sid = lookup.message.sid, .segments = lookup.message.segments},
          lookup.message.dateCreated);
      return true;
    case AttemptMatch::kAmbiguous:
      logf("reconcile queue item %s with Twilio: %d messages may be this attempt's; parked for "
           "an operator",
           item.id, static_cast<int>(candidates.size()));
      outcomes_.parkUnknownOutcome(item, kUnknownOutcomeReason);
      return true;
    case AttemptMatch::kNotFound:
      break;
  }
  StatusOr<Settled> requeued = queue_.requeueStale(stale);
  if (!requeued.ok()) {
    logf("requeue stale queue item %s: %s", item.id, logSafe(errorText(requeued.status())));
  }
  return true;
}

// ---- Status ---------------------------------------------------------------

void Worker::touch() { lastActivityAt_ = absl::Now(); }

void Worker::passMade() {
  if (state_.empty()) {
    // A pass made without start(), as the tests make them.
    state_ = "idle";
    running_ = true;
  }
  touch();
}

WorkerStatus Worker::status() {
  WorkerStatus copy;
  {
    MutexLock lock(&mu_);
    copy.running = running_;
    copy.processing = !inFlight_.empty();
    copy.state = copy.processing && running_ ? "processing" : state_;
    if (copy.processing) copy.currentQueueId = inFlight_.begin()->second.queueId;
    copy.lastActivityAt = lastActivityAt_;
    copy.startedAt = startedAt_;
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
