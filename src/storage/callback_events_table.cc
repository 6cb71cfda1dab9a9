/*
 * Prepares the storage for callback events by running a fixed list of statements in order and
 * stopping at the first failure. Each one skips what already exists, so a run cut short is
 * completed by the next.
 */
#include "storage/callback_events_table.h"

#include <string>

namespace lw {
namespace {

// IF NOT EXISTS checks the name alone: editing the CREATE text leaves an existing table as it is,
// so a later column needs its own ALTER entry. The ALTER here fails unless sms_messages already
// exists.
constexpr const char* kStatements[] = {
    "CREATE TABLE IF NOT EXISTS sms_callback_events (\n"
    "  seq BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
    "  id VARCHAR(40) NOT NULL,\n"
    "  message_id VARCHAR(36) NOT NULL,\n"
    "  event_type VARCHAR(32) NOT NULL,\n"
    "  status VARCHAR(32) NOT NULL,\n"
    "  callback_url VARCHAR(2048) NOT NULL,\n"
    "  app VARCHAR(128) NULL,\n"
    "  payload MEDIUMTEXT NOT NULL,\n"
    "  state ENUM('pending','delivered','dead') NOT NULL DEFAULT 'pending',\n"
    "  attempts INT NOT NULL DEFAULT 0,\n"
    "  next_attempt_at DATETIME(6) NOT NULL,\n"
    "  claim_token VARCHAR(36) NULL,\n"
    "  last_error VARCHAR(512) NULL,\n"
    "  last_status_code INT NULL,\n"
    "  last_attempt_at DATETIME(6) NULL,\n"
    "  created_at DATETIME(6) NOT NULL,\n"
    "  retries_since DATETIME(6) NOT NULL,\n"
    "  delivered_at DATETIME(6) NULL,\n"
    "  dead_at DATETIME(6) NULL,\n"
    "  UNIQUE KEY uq_sms_callback_events_id (id),\n"
    "  INDEX idx_sms_callback_events_due (state, next_attempt_at),\n"
    "  INDEX idx_sms_callback_events_message (message_id, state, seq),\n"
    "  INDEX idx_sms_callback_events_url (state, callback_url(191))\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
    "ALTER TABLE sms_messages ADD COLUMN IF NOT EXISTS callback_url VARCHAR(2048) NULL",
};

}  // namespace

Status ensureCallbackEvents(Pool& db) {
  for (const char* statement : kStatements) {
    // The connection returns to the pool at the end of each pass, so this holds one at a time.
    StatusOr<PooledConn> conn = db.acquire();
    if (!conn.ok()) return conn.status();
    if (Status s = (*conn)->execText(statement); !s.ok()) {
      // The new Status carries the code but not the errno payload, so sqlErrno gives 0 for it.
      return Status(s.code(), "ensure callback events: " + std::string(s.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace lw
