/*
 * One claimer thread and `concurrency` sender threads share the queue `ready_`, the count `busy_`
 * and the flag `stopping_`, all under `mu_`. claimLoop fills the queue from the outbox and raises
 * the count; sendLoop takes one event, runs deliver without the lock, then lowers the count and
 * signals `room_`. Inside deliver an event is routed, signed, posted and marked, and each failure
 * before or during the post goes through recordFailure, which picks the next wait. Stopping joins
 * the threads before it resets the shared state, so a later start begins from an empty queue.
 */
#include "callbacks/callback_dispatcher.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "callbacks/webhook_signer.h"
#include "core/log.h"

namespace lw {
namespace {

// How often the claimer refreshes the outbox gauges.
constexpr absl::Duration kGaugeInterval = absl::Seconds(2);

// The generator is thread_local, so senders draw jitter at the same time without a lock, each from
// its own seed.
double unitRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The metric label of a transport failure.
const char* failureOutcome(const Status& s) {
  return absl::IsDeadlineExceeded(s) ? "timeout" : "network_error";
}

}  // namespace

// With a first wait of 10 s and a longest wait of 1 h, attempt 4 gives 3 doublings, so 80 s; a
// `unitRandom` of 0.5 makes the factor 0.875 and the result 70 s.
absl::Duration callbackRetryDelay(const CallbackSettings& s, int64_t attempt, double unitRandom) {
  // Attempt 1 or lower means no doubling, and the upper bound keeps the factor at 2^40 however
  // large the attempt number grows.
  const int64_t doublings = std::clamp<int64_t>(attempt - 1, 0, 40);
  absl::Duration wait = s.retryFirst * std::pow(2.0, static_cast<double>(doublings));
  wait = std::min(wait, s.retryMaxInterval);
  // Jitter comes after the cap, so events that have all reached the longest wait still spread over
  // its last quarter.
  return wait * (0.75 + 0.25 * std::clamp(unitRandom, 0.0, 1.0));
}

CallbackDispatcher::CallbackDispatcher(const CallbackSettings& settings,
                                       const CallbackRoutes& routes,
                                       CallbackDeliveries& deliveries, MetricsRegistry& registry)
    : settings_(settings),
      routes_(routes),
      deliveries_(deliveries),
      http_(settings.timeout),
      attempts_(registry.counterFamily("lark_wire_callback_attempts_total",
                                       "Posts of events to calling applications, by outcome",
                                       {"outcome"})),
      pending_(registry.gauge("lark_wire_callback_events_pending",
                              "Events for calling applications not yet delivered or dead")),
      oldestPendingAge_(registry.gauge("lark_wire_callback_oldest_pending_age_seconds",
                                       "Age of the oldest event not yet delivered or dead")),
      dead_(registry.gauge("lark_wire_callback_events_dead",
                           "Events whose retries ran out, waiting for a replay")) {}

CallbackDispatcher::~CallbackDispatcher() { stop(); }

void CallbackDispatcher::start() {
  // A second call while threads exist does nothing; stop() empties `threads_`, which allows a new
  // start.
  if (!settings_.enabled() || !threads_.empty()) return;
  {
    // Cleared before any thread exists: after an earlier stop() the new threads would otherwise
    // see the old flag and return at once.
    MutexLock lock(&mu_);
    stopping_ = false;
  }
  for (int64_t i = 0; i < settings_.concurrency; ++i) threads_.emplace_back([this] { sendLoop(); });
  threads_.emplace_back([this] { claimLoop(); });
}

void CallbackDispatcher::stop() {
  {
    // The flag changes under the lock, so a thread cannot test it, miss the signal and then sleep.
    MutexLock lock(&mu_);
    stopping_ = true;
    work_.signalAll();
    room_.signalAll();
  }
  // Joined without holding `mu_`, because the threads need it to see the flag and to settle their
  // last event; holding it here would deadlock.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  MutexLock lock(&mu_);
  // Events left in the queue are dropped from memory only. They were counted in `busy_` and no
  // sender will lower it for them, so it is reset by hand.
  ready_.clear();
  busy_ = 0;
}

void CallbackDispatcher::claimLoop() {
  absl::Time nextGauges = absl::InfinitePast();
  for (;;) {
    int64_t free = 0;
    {
      MutexLock lock(&mu_);
      if (stopping_) return;
      // `busy_` covers queued events as well as those being posted. Only this thread raises it, so
      // after the lock is released the free number can only grow and the claim below cannot
      // overshoot.
      free = settings_.concurrency - busy_;
    }
    size_t claimedCount = 0;
    if (free > 0) {
      StatusOr<std::vector<ClaimedEvent>> claimed = deliveries_.claimDue(free, lease());
      // A failed claim leaves `claimedCount` at 0, so the loop goes on to the timed wait instead
      // of retrying in a tight circle.
      if (!claimed.ok()) {
        logf("callback events: claim failed: %s", logSafe(errorText(claimed.status())));
      } else if (!claimed->empty()) {
        claimedCount = claimed->size();
        MutexLock lock(&mu_);
        busy_ += static_cast<int64_t>(claimedCount);
        for (ClaimedEvent& e : *claimed) ready_.push_back(std::move(e));
        work_.signalAll();
      }
    }
    if (absl::Now() >= nextGauges) {
      refreshGauges();
      nextGauges = absl::Now() + kGaugeInterval;
    }
    // A full claim may have left more due: claim again at once while a
    // sender is free; otherwise wait for a free sender or the next poll.
    MutexLock lock(&mu_);
    // With a concurrency of 8 and 5 busy, a claim of 3 is full; if one sender finished meanwhile,
    // 7 are busy and the next claim starts at once.
    if (claimedCount > 0 && static_cast<int64_t>(claimedCount) == free &&
        busy_ < settings_.concurrency) {
      continue;
    }
    // Senders coming free wake the claimer only when it had none free;
    // otherwise it polls at its interval.
    const bool saturated = busy_ >= settings_.concurrency;
    // The deadline is fixed before the loop, so wake-ups that do not end the wait cannot push the
    // next poll back.
    const absl::Time until = absl::Now() + settings_.pollInterval;
    while (!stopping_ && !room_.waitWithDeadline(&mu_, until)) {
      if (saturated && busy_ < settings_.concurrency) break;
    }
  }
}

void CallbackDispatcher::sendLoop() {
  for (;;) {
    ClaimedEvent e;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && ready_.empty()) work_.wait(&mu_);
      // Stopping wins over a non-empty queue: events still waiting are not posted.
      if (stopping_) return;
      e = std::move(ready_.front());
      ready_.pop_front();
    }
    deliver(e);
    MutexLock lock(&mu_);
    // Lowered whatever the outcome, since deliver records success and failure itself and returns
    // nothing.
    --busy_;
    room_.signal();
  }
}

void CallbackDispatcher::deliver(const ClaimedEvent& e) {
  std::optional<CallbackTarget> target = routes_.route({.explicitUrl = e.url, .app = e.app, .appSecret = e.appSecret});
  // Failures before the post carry status code 0 and are not counted in `attempts_`, but they are
  // rescheduled like the others.
  if (!target) return recordFailure(e, "no signing secret for this event", 0);
  // Signed anew on each attempt: the timestamp is that of this post, while the id stays the same.
  StatusOr<std::vector<Header>> signature =
      webhookHeaders(target->secret, e.id, absl::ToUnixSeconds(absl::Now()), e.payload);
  if (!signature.ok()) return recordFailure(e, errorText(signature.status()), 0);
  ClientRequest request{.method = "POST",
                        .url = e.url,
                        .headers = *std::move(signature),
                        .body = e.payload,
                        .timeout = settings_.timeout,
                        .maxBody = kMaxCallbackAnswerBytes,
                        .stopAfterMaxBody = true};
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", "lark-wire-callbacks");
  StatusOr<ClientResponse> answer = http_.send(request);
  if (!answer.ok()) {
    attempts_.labels({failureOutcome(answer.status())}).inc();
    return recordFailure(e, errorText(answer.status()), 0);
  }
  // A redirect such as 302 counts as a failed attempt too.
  if (answer->status < 200 || answer->status > 299) {
    attempts_.labels({"http_error"}).inc();
    return recordFailure(e, absl::StrCat("answered ", answer->status), answer->status);
  }
  attempts_.labels({"delivered"}).inc();
  // A failed mark leaves the event claimed: it is posted again when its
  // lease runs out, and the receiver drops the repeat by its id.
  StatusOr<bool> marked = deliveries_.markDelivered(e, answer->status);
  if (!marked.ok()) {
    logf("callback event %s: delivered, but marking it failed (it will be posted again): %s",
         e.id, logSafe(errorText(marked.status())));
  }
}

void CallbackDispatcher::recordFailure(const ClaimedEvent& e, const std::string& error,
                                       int statusCode) {
  const FailedAttempt failed{.error = error,
                             .statusCode = statusCode,
                             .retryAfter = callbackRetryDelay(settings_, e.attempts, unitRandom()),
                             .retryPeriod = settings_.retryFor};
  // The store gets both the jittered wait and the whole retry period. If this write fails, nothing
  // is rescheduled here and only the log line tells of it.
  StatusOr<bool> marked = deliveries_.markFailed(e, failed);
  if (!marked.ok()) {
    logf("callback event %s: recording a failed attempt failed: %s", e.id,
         logSafe(errorText(marked.status())));
  }
}

void CallbackDispatcher::refreshGauges() {
  StatusOr<DeliveryCounts> counts = deliveries_.counts();
  // On a failed read the gauges keep their last values rather than dropping to zero.
  if (!counts.ok()) return;
  pending_.set(static_cast<double>(counts->pending));
  oldestPendingAge_.set(counts->oldestPendingAgeSeconds);
  dead_.set(static_cast<double>(counts->dead));
}

}  // namespace lw
