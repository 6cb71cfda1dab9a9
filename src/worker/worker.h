// Worker: the delivery worker. One thread whose passes each claim the
// oldest due queue item, wait for its pacing slot, check it once more, post
// it to Twilio and record the outcome. A send Twilio may have taken is never
// posted again before Twilio's Message list says it holds no such message:
// items left "sending" (a crash, an answer that never came whole) are
// reconciled with that list by the stale recovery.
//
// Owns: its thread, the stop and wake signals, and its status record.
// Thread-safe: start, stop, wake and status may be called from any thread.
#ifndef LARK_WIRE_WORKER_WORKER_H_
#define LARK_WIRE_WORKER_WORKER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "absl/time/time.h"
#include "core/log.h"
#include "core/service_metrics.h"
#include "core/signal.h"
#include "storage/queue_item.h"
#include "storage/queue_store.h"
#include "twilio/twilio_client.h"
#include "worker/outcomes.h"
#include "worker/pacer.h"
#include "worker/pre_send_check.h"

namespace lw {

// The worker's state; the counts are filled only in copies from status().
struct WorkerStatus {
  std::string state;
  bool running = false;
  bool processing = false;
  std::string currentQueueId;
  int64_t queuedCount = 0;
  int64_t processingCount = 0;
  int64_t failedCount = 0;
  int64_t queueDepth = 0;
  int64_t stuckCount = 0;
  int64_t pendingRetryCount = 0;
  std::optional<absl::Time> lastActivityAt;
  std::optional<absl::Time> startedAt;
};

class Worker {
 public:
  // Counts sends in flight and times each exchange with Twilio into
  // `metrics`.
  Worker(QueueStore& queue, PreSendCheck& check, Pacer& pacer, const TwilioClient& twilio,
         Outcomes& outcomes, ServiceMetrics& metrics)
      : queue_(queue),
        check_(check),
        pacer_(pacer),
        twilio_(twilio),
        outcomes_(outcomes),
        inFlight_(metrics.sendsInFlight),
        twilioLatency_(metrics.twilioLatency) {}
  // Stops the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread, which recovers stale items before its first pass;
  // no-op when it runs.
  void start();
  // Asks the thread to stop after the pass under way, without waiting; a
  // pass still waiting for its pacing slot posts nothing. A result being
  // written gets the record grace (default 10 s) to commit.
  void requestStop();
  // requestStop, then waits for the thread: at most the pass's Twilio
  // exchange and the record grace.
  void stop();
  // Nudges the thread to look for work now; never blocks.
  void wake();
  // Asks the running thread to recover stale items before its next pass,
  // without waiting for the recovery interval; never blocks.
  void recoverStaleSoon();

  // One pass; true when it handled an item.
  bool processOnce();
  // Items held in flight for more than two minutes: each is asked about in
  // Twilio's Message list. Found, it is recorded as sent with that SID; not
  // found, it goes back to the queue; Twilio unreachable, it stays as it is
  // until the next recovery.
  void requeueStale();

  // The state with live queue counts.
  WorkerStatus status();

  // How often the running thread recovers stale items (default 1 minute).
  void setStaleRecoveryIntervalForTest(absl::Duration interval);
  // The longest the idle thread waits between looks (default 250 ms).
  void setTickForTest(std::chrono::milliseconds tick);
  // How long a stop lets a result being written go on trying.
  void setRecordGraceForTest(absl::Duration grace);

  // Stale items reconciled per recovery, at most.
  static constexpr int64_t kStaleBatch = 100;

 private:
  void run();
  void handleClaimedItem(QueueItem& item);
  // False when Twilio could not be asked (the item stays as it is).
  bool reconcile(const StaleSend& stale);
  StatusOr<TwilioSent> send(const QueueItem& item);
  void setState(const std::string& state, bool running, bool processing,
                const std::string& queueId);

  QueueStore& queue_;
  PreSendCheck& check_;
  Pacer& pacer_;
  const TwilioClient& twilio_;
  Outcomes& outcomes_;
  Gauge& inFlight_;
  HistogramFamily& twilioLatency_;  // {result}

  mutable Mutex mu_;
  WorkerStatus state_ ABSL_GUARDED_BY(mu_);
  absl::Time startedAt_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  absl::Duration staleRecoveryInterval_ ABSL_GUARDED_BY(mu_) = absl::Minutes(1);
  std::chrono::milliseconds tick_ ABSL_GUARDED_BY(mu_){250};
  absl::Duration recordGrace_ ABSL_GUARDED_BY(mu_) = absl::Seconds(10);
  ThrottledLog claimFailureLog_{absl::Seconds(10)};

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> staleRecoveryAsked_{false};
  Signal wake_;
  std::thread thread_;  // started and joined by the owner's thread only
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_WORKER_H_
