#include "storage/queue_columns.h"

#include <string>

namespace lw {
namespace {

constexpr const char* kStatements[] = {
    "ALTER TABLE sms_queue "
    "ADD COLUMN IF NOT EXISTS claim_token VARCHAR(36) NULL, "
    "ADD COLUMN IF NOT EXISTS cap_reserved_day DATE NULL, "
    "ADD COLUMN IF NOT EXISTS cap_reserved_segments INT NOT NULL DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS consent_basis_read BOOLEAN NOT NULL DEFAULT FALSE, "
    "ADD COLUMN IF NOT EXISTS consent_basis_at DATETIME(6) NULL",
    // The claim's order within one status: first due, then first to
    // arrive, then id (which InnoDB appends to every secondary index).
    "CREATE INDEX IF NOT EXISTS idx_sms_queue_status_due_created ON "
    "sms_queue(status, next_attempt_at, created_at)",
    // The segments held in flight on one day: only rows holding some are
    // in the index range, the rest are NULL.
    "CREATE INDEX IF NOT EXISTS idx_sms_queue_cap_reserved ON "
    "sms_queue(cap_reserved_day, cap_reserved_segments)",
};

}  // namespace

Status ensureQueueColumns(Pool& db) {
  for (const char* statement : kStatements) {
    StatusOr<PooledConn> conn = db.acquire();
    if (!conn.ok()) return conn.status();
    if (Status s = (*conn)->execText(statement); !s.ok()) {
      return Status(s.code(), "ensure queue columns: " + std::string(s.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace lw
