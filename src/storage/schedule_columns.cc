#include "storage/schedule_columns.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace lw {
namespace {

// Every status sms_queue.status has held, then "expired" at the end:
// appending a value to an enum changes only the table's definition.
constexpr char kStatusWithExpired[] =
    "ALTER TABLE sms_queue MODIFY COLUMN status ENUM('queued','processing','sending','sent',"
    "'delivered','failed','pending_retry','stuck','blocked','canceled','deleted','expired') "
    "NOT NULL DEFAULT 'queued'";

constexpr char kStatusHasExpired[] =
    "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = 'sms_queue' AND COLUMN_NAME = 'status' "
    "AND COLUMN_TYPE LIKE '%''expired''%'";

constexpr const char* kStatements[] = {
    "ALTER TABLE sms_queue "
    "ADD COLUMN IF NOT EXISTS send_at DATETIME(6) NULL, "
    "ADD COLUMN IF NOT EXISTS expire_at DATETIME(6) NULL, "
    "ADD COLUMN IF NOT EXISTS priority ENUM('high','normal') NOT NULL DEFAULT 'normal'",
};

Status runText(Pool& db, const std::string& statement) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  if (Status s = (*conn)->execText(statement); !s.ok()) {
    return Status(s.code(), "ensure schedule columns: " + std::string(s.message()));
  }
  return absl::OkStatus();
}

// Run only when "expired" is missing, so a start never rewrites the column
// another version may have widened since.
Status ensureExpiredStatus(Pool& db) {
  StatusOr<SqlResult> has = db.query(kStatusHasExpired);
  if (!has.ok()) return has.status();
  if (!has->rows.empty() && has->rows[0].i64(size_t{0}) > 0) return absl::OkStatus();
  return runText(db, kStatusWithExpired);
}

}  // namespace

Status ensureScheduleColumns(Pool& db) {
  for (const char* statement : kStatements) {
    if (Status s = runText(db, statement); !s.ok()) return s;
  }
  if (Status s = ensureExpiredStatus(db); !s.ok()) return s;
  return runText(db, absl::StrCat("CREATE INDEX IF NOT EXISTS ", kClaimOrderIndex,
                                  " ON sms_queue(status, priority, next_attempt_at, created_at)"));
}

}  // namespace lw
