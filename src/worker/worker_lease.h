// WorkerLease: runs the delivery worker on exactly one of the instances that
// share a database. Every instance serves the API and the webhooks; the one
// holding the lease row (WorkerLeaseStore) also runs the worker.
//
// Two threads of its own, so that a database that hangs cannot keep a
// holder sending after its lease:
//   - the renewer talks to the database: it tries to take the lease every
//     second while another instance has it, and renews it every two seconds
//     while this one does. A renewal that succeeds extends this instance's
//     lease to `length` after the moment the renewal *began*, on the local
//     monotonic clock: never later than the database's own end of it.
//   - the keeper starts and stops the worker: it starts it when the lease is
//     taken, and stops it (requestStop, then stop) when another holder is
//     seen or when less than `stopMargin` of the lease is left, whatever the
//     renewer is waiting on.
//
// The numbers (Timing): a lease runs 7 s. A holder that dies leaves at most
// 7 s of lease behind it, and the others look every second, so one of them
// takes over within about 8 s, inside the 10 s an operator may expect on a
// loaded machine. A holder that cannot renew stops its worker 3 s before
// its lease ends, after two renewals (every 1.5 s) failed, so one failed
// renewal costs nothing. Of those 3 s, up to 2 s cover database clocks that
// differ: on Galera, the node that tells another instance the lease has run
// out may not be the node that wrote its end, and a clock 2 s ahead sees it
// end 2 s early; the other second covers the renewal's own round trip. After a taking over, the items a previous
// holder left "sending" are reconciled with Twilio once its last send cannot
// be under way any more: the request time-out plus 5 s after the taking over
// (see QueueStore::staleSends), instead of two minutes after their claim.
//
// Owns: its two threads and the lease store. Thread-safe.
#ifndef LARK_WIRE_WORKER_WORKER_LEASE_H_
#define LARK_WIRE_WORKER_WORKER_LEASE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/config.h"
#include "core/log.h"
#include "core/mutex.h"
#include "storage/db.h"
#include "storage/worker_lease_store.h"
#include "worker/worker.h"

namespace lw {

// What the operator API shows of the lease.
struct WorkerLeaseStatus {
  std::string instanceId;  // this instance's holder id
  bool enabled = false;    // this instance competes for the lease
  bool held = false;       // this instance holds it and runs the worker
  std::string holder;      // the live holder in the database; "" when none
};

class WorkerLease {
 public:
  struct Timing {
    absl::Duration length = absl::Seconds(7);
    absl::Duration renewEvery = absl::Milliseconds(1500);
    absl::Duration takeEvery = absl::Seconds(1);
    // The worker stops when less than this is left of the lease.
    absl::Duration stopMargin = absl::Seconds(3);
    // Added to the request time-out: how long after a lease ends its
    // holder's last send may still be under way.
    absl::Duration settleMargin = absl::Seconds(5);
  };

  // `db` serves status(); the lease itself runs on a connection of its own
  // to cfg.databaseDsn. `worker` must outlive this.
  WorkerLease(const Config& cfg, Pool& db, Worker& worker, Timing timing);
  WorkerLease(const Config& cfg, Pool& db, Worker& worker)
      : WorkerLease(cfg, db, worker, Timing()) {}
  // stop().
  ~WorkerLease();
  WorkerLease(const WorkerLease&) = delete;
  WorkerLease& operator=(const WorkerLease&) = delete;

  // Starts competing for the lease; a no-op when the worker is off in the
  // configuration or the lease runs already.
  void start();
  // Stops the worker (waiting for it), then the threads, then ends this
  // instance's lease so that another instance takes over at once.
  void stop();

  // This instance's view with the database's holder (one read).
  WorkerLeaseStatus status();
  // Whether this instance holds the lease and runs the worker now, as its
  // keeper last saw; no database read.
  bool held();
  const std::string& instanceId() const { return instanceId_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Action { kStart, kStop, kRecoverHandOver, kExit };

  void renewLoop();
  void noteAttempt(Clock::time_point began, const StatusOr<WorkerLeaseAttempt>& attempt)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void keepLoop();
  // Waits until the keeper has something to do.
  Action nextAction();
  // Waits until `deadline` or a change, whichever comes first.
  void waitUntil(Clock::time_point deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const bool enabled_;
  const std::string dsn_;
  const Timing timing_;
  const absl::Duration sendsSettle_;
  const std::string instanceId_;
  Pool& db_;
  Worker& worker_;
  std::unique_ptr<WorkerLeaseStore> store_;  // set by start()
  ThrottledLog failureLog_{absl::Seconds(30)};

  Mutex mu_;
  CondVar changed_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // The end of this instance's lease on the local clock; unset while
  // another instance holds it.
  std::optional<Clock::time_point> heldUntil_ ABSL_GUARDED_BY(mu_);
  absl::Time acquiredAt_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  // When the items of the last hand-over may be reconciled.
  std::optional<Clock::time_point> handOverAt_ ABSL_GUARDED_BY(mu_);
  bool running_ ABSL_GUARDED_BY(mu_) = false;  // the keeper runs the worker
  std::string lostTo_ ABSL_GUARDED_BY(mu_);

  // Started and joined by the owner's thread only.
  std::thread renewer_;
  std::thread keeper_;
};

// "<host name>-<12 random hex digits>": new at every start, and telling
// the operator which machine it is.
std::string newInstanceId();

}  // namespace lw

#endif  // LARK_WIRE_WORKER_WORKER_LEASE_H_
