/*
 * Creates the consent history table through one pooled connection, leaving a table of that name
 * untouched even if its columns differ.
 */
#include "storage/consent_history.h"

namespace lw {

Status ensureConsentHistoryTable(Pool& db) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  // An insert that omits created_at is stamped in UTC, because Conn::open sets the session time
  // zone to +00:00.
  Status s = (*conn)->execText(
      "CREATE TABLE IF NOT EXISTS sms_consent_history (\n"
      "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
      "  phone_e164 VARCHAR(32) NOT NULL,\n"
      "  previous_status ENUM('in','out','none') NULL,\n"
      "  status ENUM('in','out','none') NOT NULL,\n"
      "  source VARCHAR(64) NOT NULL,\n"
      "  manually_opted_out BOOLEAN NOT NULL DEFAULT FALSE,\n"
      "  keyword VARCHAR(128) NULL,\n"
      "  inbound_message_sid VARCHAR(64) NULL,\n"
      "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
      "  INDEX idx_sms_consent_history_phone (phone_e164, created_at)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  // Only failures of the statement get this prefix; one from acquire() is returned unchanged.
  if (!s.ok()) return Status(s.code(), "ensure consent history: " + std::string(s.message()));
  return absl::OkStatus();
}

}  // namespace lw
