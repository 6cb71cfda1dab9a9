// WorkerLeaseStore: the sms_worker_lease row that says which instance runs
// the delivery worker. Instances that share a database take turns through
// it: the holder renews the row in one short statement before it runs out,
// and another instance may take it only once it has run out. Every time
// is the database's own clock (UTC_TIMESTAMP), so the instances' clocks do
// not matter; a row works alike on one server and on a Galera cluster.
//
// The row also says when items a previous holder left in flight can no
// longer be under way: `handover_settled_at`, the taking over plus the
// longest a previous holder's last send may still run (its
// `sends_settle_ms`). QueueStore::staleSends reads it.
//
// Owns: a pool of its own (one connection in use at a time) with short
// time-outs, so the lease's statements neither wait behind the service's
// requests for a pooled connection nor hang on a database that vanished.
// Thread-safe.
#ifndef LARK_WIRE_STORAGE_WORKER_LEASE_STORE_H_
#define LARK_WIRE_STORAGE_WORKER_LEASE_STORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// The one lease row's name.
inline constexpr char kWorkerLeaseName[] = "worker";

// The statement the start-up step runs; safe to run at every start.
extern const char kCreateWorkerLeaseTable[];

// The lease row as read, with the database's clock at the read.
struct WorkerLeaseRow {
  std::string holder;
  absl::Time acquiredAt;
  absl::Time expiresAt;
  absl::Time handOverSettledAt;
  absl::Time databaseNow;
  bool live() const { return expiresAt >= databaseNow; }
};

// What one attempt to take or renew the lease found.
struct WorkerLeaseAttempt {
  bool held = false;   // the row names the caller until length from now
  WorkerLeaseRow row;  // read right after the attempt
};

// The row as `db` reads it; kNotFound before anyone held the lease.
StatusOr<WorkerLeaseRow> readWorkerLease(Pool& db);

class WorkerLeaseStore {
 public:
  // Statement time-outs of the lease's own connection, whole seconds.
  static constexpr unsigned kTimeoutSeconds = 2;

  // A store on `dsn`; connects lazily.
  static StatusOr<std::unique_ptr<WorkerLeaseStore>> open(std::string_view dsn);

  // Takes the lease for `holder` when it is free or has run out, or renews
  // it when `holder` has it: in either case it then runs until `length`
  // from the database's now. `sendsSettle` is how long after its lease ends
  // the holder's last send may still be under way. Then reads the row.
  StatusOr<WorkerLeaseAttempt> tryHold(const std::string& holder, absl::Duration length,
                                       absl::Duration sendsSettle);
  // Ends `holder`'s lease now, so that another instance need not wait for
  // it to run out. Only once `holder` sends nothing any more.
  Status release(const std::string& holder);

 private:
  explicit WorkerLeaseStore(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::unique_ptr<Pool> pool_;
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_WORKER_LEASE_STORE_H_
