#include "storage/worker_lease_store.h"

#include <utility>

namespace lw {
namespace {

constexpr unsigned kDuplicateKey = 1062;

int64_t micros(absl::Duration d) { return absl::ToInt64Microseconds(d); }

// Assignments run left to right and may see the columns set before them,
// so every expression reads only columns assigned after it. "Still the
// caller's" is the row naming the caller and not yet run out: a renewal,
// which keeps when the caller took it. Anything else is a taking over,
// which starts a new hand-over: the items claimed before it are settled
// once the longest send of any earlier holder has had time to end.
constexpr char kTakeOrRenew[] =
    "UPDATE sms_worker_lease SET "
    "handover_settled_at = IF(holder = ? AND expires_at >= UTC_TIMESTAMP(6), "
    "handover_settled_at, GREATEST(handover_settled_at, DATE_ADD(UTC_TIMESTAMP(6), "
    "INTERVAL GREATEST(sends_settle_ms * 1000, ?) MICROSECOND))), "
    "acquired_at = IF(holder = ? AND expires_at >= UTC_TIMESTAMP(6), acquired_at, "
    "UTC_TIMESTAMP(6)), "
    "holder = ?, renewed_at = UTC_TIMESTAMP(6), "
    "expires_at = DATE_ADD(UTC_TIMESTAMP(6), INTERVAL ? MICROSECOND), sends_settle_ms = ? "
    "WHERE name = ? AND (holder = ? OR expires_at < UTC_TIMESTAMP(6))";

// The first holder ever: items claimed before it (by an instance of a
// version without the lease) settle like any taking over.
constexpr char kFirstHolder[] =
    "INSERT INTO sms_worker_lease (name, holder, acquired_at, renewed_at, expires_at, "
    "sends_settle_ms, handover_settled_at) VALUES (?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), "
    "DATE_ADD(UTC_TIMESTAMP(6), INTERVAL ? MICROSECOND), ?, "
    "DATE_ADD(UTC_TIMESTAMP(6), INTERVAL ? MICROSECOND))";

constexpr char kReadRow[] =
    "SELECT holder, acquired_at, expires_at, handover_settled_at, UTC_TIMESTAMP(6) AS db_now "
    "FROM sms_worker_lease WHERE name = ?";

WorkerLeaseRow rowFrom(const SqlRow& r) {
  WorkerLeaseRow row;
  row.holder = r.str("holder");
  row.acquiredAt = r.time("acquired_at").value_or(absl::UnixEpoch());
  row.expiresAt = r.time("expires_at").value_or(absl::UnixEpoch());
  row.handOverSettledAt = r.time("handover_settled_at").value_or(absl::UnixEpoch());
  row.databaseNow = r.time("db_now").value_or(absl::UnixEpoch());
  return row;
}

StatusOr<WorkerLeaseRow> firstRow(StatusOr<SqlResult> rows) {
  if (!rows.ok()) return rows.status();
  if (rows->rows.empty()) return makeError(ErrorKind::kNotFound, "no worker lease yet");
  return rowFrom(rows->rows.front());
}

}  // namespace

const char kCreateWorkerLeaseTable[] =
    "CREATE TABLE IF NOT EXISTS sms_worker_lease ("
    "name VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "holder VARCHAR(128) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "acquired_at DATETIME(6) NOT NULL, "
    "renewed_at DATETIME(6) NOT NULL, "
    "expires_at DATETIME(6) NOT NULL, "
    "sends_settle_ms BIGINT NOT NULL, "
    "handover_settled_at DATETIME(6) NOT NULL, "
    "PRIMARY KEY (name)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

StatusOr<std::unique_ptr<WorkerLeaseStore>> WorkerLeaseStore::open(std::string_view dsn) {
  StatusOr<Dsn> parsed = parseDsn(dsn);
  if (!parsed.ok()) return parsed.status();
  // A renewal that cannot finish within a few seconds is a failed renewal:
  // the lease is only worth holding while it can be renewed in time.
  parsed->connectTimeoutSeconds = kTimeoutSeconds;
  parsed->readTimeoutSeconds = kTimeoutSeconds;
  parsed->writeTimeoutSeconds = kTimeoutSeconds;
  std::unique_ptr<Pool> pool = Pool::openParsed(*std::move(parsed));
  pool->setLimits({.maxIdle = 1,
                   .maxOpen = 2,
                   .maxLifetime = absl::Minutes(5),
                   .maxWait = absl::Seconds(kTimeoutSeconds)});
  return std::unique_ptr<WorkerLeaseStore>(new WorkerLeaseStore(std::move(pool)));
}

StatusOr<WorkerLeaseAttempt> WorkerLeaseStore::tryHold(const std::string& holder,
                                                       absl::Duration length,
                                                       absl::Duration sendsSettle) {
  StatusOr<PooledConn> conn = pool_->acquire();
  if (!conn.ok()) return conn.status();
  const std::string name(kWorkerLeaseName);
  const int64_t settleMs = absl::ToInt64Milliseconds(sendsSettle);
  StatusOr<uint64_t> took = (*conn)->exec(
      kTakeOrRenew, {holder, micros(sendsSettle), holder, holder, micros(length), settleMs, name,
                     holder});
  if (!took.ok()) return took.status();
  WorkerLeaseAttempt attempt;
  attempt.held = *took > 0;
  if (!attempt.held) {
    StatusOr<uint64_t> first = (*conn)->exec(
        kFirstHolder, {name, holder, micros(length), settleMs, micros(sendsSettle)});
    if (first.ok()) {
      attempt.held = *first > 0;
    } else if (sqlErrno(first.status()) != kDuplicateKey) {
      return first.status();
    }
  }
  StatusOr<WorkerLeaseRow> row =
      firstRow((*conn)->query(kReadRow, {std::string(kWorkerLeaseName)}));
  if (!row.ok()) return row.status();
  attempt.row = *std::move(row);
  return attempt;
}

Status WorkerLeaseStore::release(const std::string& holder) {
  return pool_
      ->exec("UPDATE sms_worker_lease SET expires_at = UTC_TIMESTAMP(6) "
             "WHERE name = ? AND holder = ? AND expires_at > UTC_TIMESTAMP(6)",
             {std::string(kWorkerLeaseName), holder})
      .status();
}

StatusOr<WorkerLeaseRow> readWorkerLease(Pool& db) {
  return firstRow(db.query(kReadRow, {std::string(kWorkerLeaseName)}));
}

}  // namespace lw
