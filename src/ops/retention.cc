/*
 * A background thread sweeps, sleeps and sweeps again until stop(). One mutex guards the stop flag
 * and one condition variable carries both pauses, so stop() cuts either short. After stop(),
 * sweep() returns without deleting until start() clears the flag.
 */
#include "ops/retention.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/log_context.h"
#include "storage/retention_rules.h"

namespace lw {

Retention::Retention(int64_t days, Pool& db, std::function<bool()> mayRun,
                     MetricsRegistry& registry, Timing timing)
    : days_(days),
      db_(db),
      mayRun_(std::move(mayRun)),
      deleted_(registry.counterFamily(
          "lark_wire_retention_rows_deleted_total",
          "Rows deleted for being older than LARK_WIRE_RETENTION_DAYS, by table.", {"table"}, 20)),
      timing_(timing) {}

// Destroying a std::thread that is still joinable would terminate the process.
Retention::~Retention() { stop(); }

void Retention::start() {
  if (days_ <= 0 || thread_.joinable()) return;
  {
    MutexLock lock(&mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void Retention::stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    wake_.signalAll();
  }
  // Joined outside the lock: run() needs mu_ to see the flag, so holding it here would deadlock.
  if (thread_.joinable()) thread_.join();
}

bool Retention::stopping() {
  MutexLock lock(&mu_);
  return stopping_;
}

StatusOr<uint64_t> Retention::sweep() {
  uint64_t total = 0;
  for (const RetentionRule& rule : retentionRules()) {
    for (;;) {
      if (stopping() || !mayRun_()) return total;
      StatusOr<uint64_t> batch = purgeBatch(db_, rule, days_, timing_.batchRows);
      if (!batch.ok()) {
        // Ends the sweep, leaving later tables to the next one. Batches already deleted stay in
        // the counter.
        return Status(batch.status().code(),
                      absl::StrCat("retention on ", rule.table, ": ", batch.status().message()));
      }
      if (*batch > 0) deleted_.labels({rule.table}).inc(*batch);
      total += *batch;
      // With batches of 500, 1200 old rows go as 500, 500 and 200; exactly 1000 take a third,
      // empty batch to end the loop.
      if (static_cast<int64_t>(*batch) < timing_.batchRows) break;
      // A pause between full batches leaves the tables to the service.
      MutexLock lock(&mu_);
      if (!stopping_) wake_.waitWithDeadline(&mu_, absl::Now() + timing_.betweenBatches);
    }
  }
  return total;
}

void Retention::run() {
  LogScope logScope("retention", "");
  for (;;) {
    if (stopping()) return;
    StatusOr<uint64_t> swept = sweep();
    if (!swept.ok()) {
      failureLog_.log(logSafe(errorText(swept.status())));
    } else if (*swept > 0) {
      logf("retention: deleted %d rows older than %d days", static_cast<int64_t>(*swept), days_);
    }
    MutexLock lock(&mu_);
    if (!stopping_) wake_.waitWithDeadline(&mu_, absl::Now() + timing_.every);
  }
}

}  // namespace lw
