// Retention: deletes rows older than LARK_WIRE_RETENTION_DAYS, table by
// table as retentionRules() lists them (storage/retention_rules.h), in
// small batches so no statement holds locks for long. Only while this
// instance may (it holds the worker lease), so one instance at a time
// does it; a batch that races a lease change deletes the same old rows
// twice at worst, which changes nothing.
//
// Counts the rows deleted in lark_wire_retention_rows_deleted_total{table}.
//
// Owns: its thread. Thread-safe.
#ifndef LARK_WIRE_OPS_RETENTION_H_
#define LARK_WIRE_OPS_RETENTION_H_

#include <cstdint>
#include <functional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "storage/db.h"

namespace lw {

class Retention {
 public:
  struct Timing {
    absl::Duration every = absl::Minutes(10);  // between sweeps
    absl::Duration betweenBatches = absl::Milliseconds(200);
    int64_t batchRows = 500;
  };

  // `days` 0 switches it off. `mayRun` says whether this instance may
  // delete now (it holds the worker lease); asked before every batch.
  Retention(int64_t days, Pool& db, std::function<bool()> mayRun, MetricsRegistry& registry,
            Timing timing);
  Retention(int64_t days, Pool& db, std::function<bool()> mayRun, MetricsRegistry& registry)
      : Retention(days, db, std::move(mayRun), registry, Timing()) {}
  ~Retention();  // stop()
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Starts the sweeps (nothing when switched off or running already).
  void start();
  // Stops them, waiting for the batch under way.
  void stop();

  // One sweep now on the caller's thread, while mayRun holds: every table
  // until a batch comes back short. The rows deleted.
  StatusOr<uint64_t> sweep();

 private:
  void run();
  bool stopping();

  const int64_t days_;
  Pool& db_;
  const std::function<bool()> mayRun_;
  CounterFamily& deleted_;
  const Timing timing_;
  ThrottledLog failureLog_{absl::Minutes(5)};

  Mutex mu_;
  CondVar wake_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started and joined by the owner's thread only
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_RETENTION_H_
