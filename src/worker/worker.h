// Worker: the delivery worker. Up to `maxSendsInFlight` senders, each of
// which claims the item due first, waits for its pacing slot, checks it once
// more, posts it to Twilio and records the outcome, then claims the next.
// A send Twilio may have taken is never posted again before Twilio's
// Message list says it holds no such message: items left "sending" (a
// crash, an answer that never came whole) are reconciled with that list by
// the stale recovery.
//
// Why a pool of blocking senders rather than one thread driving many
// requests: a send is a short chain of blocking steps (claim, pacing wait,
// pre-send check, one HTTP exchange, a transaction written until it
// commits), and TwilioClient and the database pool are blocking and
// thread-safe. One thread per send in flight keeps each chain in the plain
// order it is written in; the ceiling of 64 keeps the threads few.
//
// Overlapping sends keep the single sender's rules:
//  - claims are made one at a time and leave out the numbers that have a
//    send in flight, so one number never has two sends in flight and its
//    messages go out in due order;
//  - at most kMaxClaimedAhead claimed items wait for their slot at once: a
//    sender claims when one of them leaves its wait, so an item that is
//    due first (a high-priority one) arriving behind a backlog waits for
//    about two slots, not for every sender that could have claimed ahead;
//  - every send waits for a pacing slot (slots spread the senders' checks
//    out), then runs its pre-send check, which also holds its T-Mobile
//    segments against the day's cap, then asks the pacer's post clocks
//    whether it may post now. The rate is measured there, at the post: a
//    check that ended late (a database stall) does not post late in a
//    bunch, it waits for a new slot and checks again. No wait ever comes
//    between the last check and the post;
//  - a sender holds its result until it is written and claims nothing else
//    meanwhile; every write that settles the attempt names its claim.
//
// Lifecycle, as the owner (the service, or whoever hands sending between
// instances) uses it:
//  - start() starts the senders; the first recovers stale items before any
//    claim. It is a no-op while running. After requestStop() or stop() it
//    starts a fresh run, first waiting (as stop() does) for a run that was
//    asked to stop to end.
//  - requestStop() returns at once. Once it has returned no sender decides
//    to post: the decision is taken under the same lock that sets the stop,
//    right before the request. An item claimed but not yet posted goes back
//    to the queue unsent (its previous status and due time, the attempt not
//    counted). Sends already posted finish, and their results get the record
//    grace (default 10 s) to commit.
//  - stop() is requestStop() and then waits for every sender: at most the
//    Twilio exchanges in flight and the record grace.
//
// Owns: its sender threads, the stop and wake signals, the set of sends in
// flight and its status record. Thread-safe: start, requestStop, stop, wake,
// processOnce and status may be called from any thread.
#ifndef LARK_WIRE_WORKER_WORKER_H_
#define LARK_WIRE_WORKER_WORKER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/service_metrics.h"
#include "storage/queue_item.h"
#include "storage/queue_store.h"
#include "twilio/twilio_client.h"
#include "worker/outcomes.h"
#include "worker/fair_turns.h"
#include "worker/pacer.h"
#include "worker/pre_send_check.h"

namespace lw {

// The worker's state; the counts are filled only in copies from status().
struct WorkerStatus {
  std::string state;  // "idle", "processing" (a send in flight) or "stopped"
  bool running = false;
  bool processing = false;  // at least one send in flight
  // With sends in flight, the item claimed longest ago.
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
  // Keeps up to `maxSendsInFlight` sends in flight (1 to
  // QueueStore::kMaxBusyPhones). Counts sends in flight and times each
  // exchange with Twilio into `metrics`.
  Worker(QueueStore& queue, PreSendCheck& check, Pacer& pacer, const TwilioClient& twilio,
         Outcomes& outcomes, ServiceMetrics& metrics, int64_t maxSendsInFlight = 1);
  // Stops the senders.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // See the lifecycle above.
  void start();
  void requestStop();
  void stop();
  // Nudges an idle sender to look for work now; never blocks.
  void wake();
  // Asks the running worker to recover stale items before its next pass,
  // without waiting for the recovery interval; never blocks.
  void recoverStaleSoon();

  // One pass on the calling thread, as a sender makes it; true when it
  // handled an item.
  bool processOnce();
  // Items held in flight for more than two minutes, other than this
  // worker's own sends in flight: each is asked about in Twilio's Message
  // list (twilio/attempt_match.h). Found, it is recorded as sent with that
  // SID; not found, it goes back to the queue; more than one message that
  // may be it, it is parked "stuck" for an operator ("unknown outcome");
  // Twilio unreachable, it stays as it is until the next recovery. An item
  // whose number has a send of this worker's in flight also waits for the
  // next recovery: that send may be listed before its SID is stored, and
  // would pass for a message that may be the item's.
  void requeueStale();

  // The state with live queue counts.
  WorkerStatus status();
  int64_t maxSendsInFlight() const { return maxSendsInFlight_; }

  // How often the running worker recovers stale items (default 1 minute).
  void setStaleRecoveryIntervalForTest(absl::Duration interval);
  // The longest an idle sender waits between looks (default 250 ms).
  void setTickForTest(std::chrono::milliseconds tick);
  // How long a stop lets a result being written go on trying.
  void setRecordGraceForTest(absl::Duration grace);

  // Stale items reconciled per recovery, at most.
  static constexpr int64_t kStaleBatch = 100;
  // Claimed items that may wait for their pacing slot at once. Two keep the
  // next post's item ready while the one after it is claimed.
  static constexpr int64_t kMaxClaimedAhead = 2;
  // Tries of giving back an unposted item while the database is away:
  // about 10 s in all.
  static constexpr int kGiveBackAsks = 8;

 private:
  // A claimed item and its place in the set of sends in flight.
  struct Claimed {
    uint64_t ticket = 0;
    QueueItem item;
  };
  enum class PostDecision { kPost, kTooSoon, kStopping, kExpired };
  struct InFlight {
    std::string queueId;
    std::string phone;
  };

  void runSender(bool lead);
  // Waits for a nudge, the tick or a stop; false once a stop was asked for.
  bool waitForWork(bool lead);
  bool stopping();
  std::optional<Claimed> claim();
  // The claim with the applications' turns (worker/fair_turns.h).
  StatusOr<QueueItem> claimFairly(const std::vector<std::string>& busy)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(claimMu_);
  // Waits until fewer than kMaxClaimedAhead claimed items wait for their
  // slot; false when a stop came while waiting.
  bool waitForClaimTurn();
  // A claimed item stopped waiting for its slot (posted next, or ended).
  void leftSlotWait();
  void finish(uint64_t ticket);
  void handleClaimedItem(QueueItem& item);
  // Waits for a pacing slot, checks the item and asks the post clocks, until
  // it may be posted now (true) or was refused, given back or taken over
  // (false, with its outcome written).
  bool clearToPost(QueueItem& item);
  // Sleeps until `slot`; false when a stop came first.
  bool waitForSlot(MonoTime slot);
  // The decision to post, under the stop's lock: never once stopping, and
  // only when the pacer's post clocks admit it now.
  PostDecision decideToPost(const QueueItem& item);
  void giveBack(const QueueItem& item);
  // Enters the stale item among the sends in flight, so that no claim
  // takes its number while Twilio is asked about it; its ticket, or nullopt
  // when a send to that number is in flight already.
  std::optional<uint64_t> holdNumberOf(const QueueItem& stale);
  // False when Twilio could not be asked (the item stays as it is).
  bool reconcile(const StaleSend& stale);
  StatusOr<TwilioSent> send(const QueueItem& item);
  void touch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void passMade() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void joinSenders() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lifecycleMu_);

  QueueStore& queue_;
  PreSendCheck& check_;
  Pacer& pacer_;
  const TwilioClient& twilio_;
  Outcomes& outcomes_;
  Gauge& inFlightGauge_;
  HistogramFamily& twilioLatency_;  // {result}
  const int64_t maxSendsInFlight_;

  mutable Mutex mu_;
  CondVar workCv_;  // nudges, the first recovery's end, a stop
  CondVar stopCv_;  // a stop, for senders waiting for their slot
  CondVar aheadCv_;  // a claimed item leaving its slot wait, a stop
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool staleRecovered_ ABSL_GUARDED_BY(mu_) = true;  // this run's first recovery is done
  int64_t nudges_ ABSL_GUARDED_BY(mu_) = 0;
  bool staleRecoveryAsked_ ABSL_GUARDED_BY(mu_) = false;
  int64_t liveSenders_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t awaitingSlot_ ABSL_GUARDED_BY(mu_) = 0;  // claimed, not yet past clearToPost
  std::string state_ ABSL_GUARDED_BY(mu_);  // "", "idle" or "stopped"
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::map<uint64_t, InFlight> inFlight_ ABSL_GUARDED_BY(mu_);  // by claim order
  uint64_t nextTicket_ ABSL_GUARDED_BY(mu_) = 1;
  std::optional<absl::Time> lastActivityAt_ ABSL_GUARDED_BY(mu_);
  std::optional<absl::Time> startedAt_ ABSL_GUARDED_BY(mu_);
  absl::Duration staleRecoveryInterval_ ABSL_GUARDED_BY(mu_) = absl::Minutes(1);
  std::chrono::milliseconds tick_ ABSL_GUARDED_BY(mu_){250};
  absl::Duration recordGrace_ ABSL_GUARDED_BY(mu_) = absl::Seconds(10);

  // Held across a claim's transaction: claims are made one at a time, each
  // knowing every number the ones before it put in flight.
  Mutex claimMu_;
  // Whose turn it is among the applications with messages due.
  FairTurns turns_ ABSL_GUARDED_BY(claimMu_);
  ThrottledLog claimFailureLog_{absl::Seconds(10)};
  ThrottledLog giveBackFailureLog_{absl::Seconds(10)};

  Mutex lifecycleMu_;  // start and stop
  std::vector<std::thread> senders_ ABSL_GUARDED_BY(lifecycleMu_);
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_WORKER_H_
