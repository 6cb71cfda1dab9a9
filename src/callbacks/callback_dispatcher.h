// CallbackDispatcher: posts the outbox's events to the calling
// applications, at least once each, in order per message.
//
// Every instance runs one. A claimer thread takes due events from the
// outbox (CallbackDeliveries: FOR UPDATE SKIP LOCKED, each claim leased for
// twice the time-out plus 5 seconds) only while a sender is free, so at
// most `concurrency` events are in memory; the senders post them signed
// (webhook_signer.h) over connections of their own, each cut at the
// time-out, redirects not followed, at most 4 KiB of an answer read. A 2xx
// marks the event delivered; anything else schedules the next attempt with
// exponential back-off and jitter, or marks it dead once the retry period
// has run out. A dispatcher that dies between its post and the mark leaves
// the event claimed; when the lease runs out it is posted again (the same
// id and body), so an event is never lost, at worst repeated.
//
// It reads and writes through a pool of its own, so a slow or dead receiver
// never holds a connection or a thread that sending or intake needs.
//
// Owns: its threads and the claimed events in flight. Thread-safe.
#ifndef LARK_WIRE_CALLBACKS_CALLBACK_DISPATCHER_H_
#define LARK_WIRE_CALLBACKS_CALLBACK_DISPATCHER_H_

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/callback_routes.h"
#include "core/callback_settings.h"
#include "core/http_client.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "storage/callback_deliveries.h"

namespace lw {

// The wait after failed attempt number `attempt` (1 for the first):
// the first wait doubled per attempt, at most the longest wait, times a
// jitter factor between 0.75 and 1 (`unitRandom` in [0, 1)), so the gaps
// keep growing while attempts of many events spread out.
absl::Duration callbackRetryDelay(const CallbackSettings& s, int64_t attempt, double unitRandom);

// The most bytes of a receiver's answer read.
inline constexpr size_t kMaxCallbackAnswerBytes = 4096;

class CallbackDispatcher {
 public:
  // `deliveries` should sit on a pool of its own.
  CallbackDispatcher(const CallbackSettings& settings, const CallbackRoutes& routes,
                     CallbackDeliveries& deliveries, MetricsRegistry& registry);
  ~CallbackDispatcher();
  CallbackDispatcher(const CallbackDispatcher&) = delete;
  CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

  // Starts the threads; nothing when events are off (no signing secret).
  void start();
  // Stops claiming, lets the posts under way end (each within the
  // time-out) and joins. Events claimed but not posted come back when
  // their lease runs out.
  void stop();

 private:
  void claimLoop();
  void sendLoop();
  void deliver(const ClaimedEvent& e);
  void recordFailure(const ClaimedEvent& e, const std::string& error, int statusCode);
  void refreshGauges();
  absl::Duration lease() const { return settings_.timeout * 2 + absl::Seconds(5); }

  const CallbackSettings settings_;
  const CallbackRoutes& routes_;
  CallbackDeliveries& deliveries_;
  const HttpClient http_;
  CounterFamily& attempts_;  // {outcome}
  Gauge& pending_;
  Gauge& oldestPendingAge_;
  Gauge& dead_;

  Mutex mu_;
  CondVar work_;  // an event is ready, or stopping
  CondVar room_;  // a sender came free, or stopping
  std::deque<ClaimedEvent> ready_ ABSL_GUARDED_BY(mu_);
  int64_t busy_ ABSL_GUARDED_BY(mu_) = 0;  // claimed and not yet settled
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace lw

#endif  // LARK_WIRE_CALLBACKS_CALLBACK_DISPATCHER_H_
