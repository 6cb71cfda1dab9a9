/*
 * Runs one repeatable ALTER on a pooled connection, stopping at the first error.
 */
#include "storage/request_ids.h"

#include <string>

namespace lw {

Status ensureRequestIdColumn(Pool& db) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  Status s = (*conn)->execText(
      "ALTER TABLE sms_queue ADD COLUMN IF NOT EXISTS request_id VARCHAR(64) NULL");
  // Keeps the error's code and prefixes its text; acquire errors return unprefixed.
  if (!s.ok()) return Status(s.code(), "ensure request id column: " + std::string(s.message()));
  return absl::OkStatus();
}

}  // namespace lw
