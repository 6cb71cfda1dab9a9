/*
 * Creates sms_inbound_sids when the database lacks it and copies in the SIDs of the inbound
 * messages stored so far; a failed lookup, connection or statement ends the step with that error.
 */
#include "storage/inbound_sids.h"

#include <string>

namespace lw {

Status ensureInboundSids(Pool& db) {
  StatusOr<SqlResult> exists = db.query(
      "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = 'sms_inbound_sids'");
  if (!exists.ok()) return exists.status();
  // An existing table ends the step here, so an ordinary start costs one lookup and does not read
  // through sms_messages.
  if (!exists->rows.empty()) return absl::OkStatus();
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  // The order matters: the INSERT needs the table that the CREATE before it makes.
  for (const char* statement : {
           "CREATE TABLE IF NOT EXISTS sms_inbound_sids (\n"
           "  twilio_message_sid VARCHAR(64) NOT NULL PRIMARY KEY,\n"
           "  message_id VARCHAR(36) NOT NULL,\n"
           "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)\n"
           ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
           // The first stored row of each SID (a redelivery stored twice
           // before keeps its first).
           "INSERT IGNORE INTO sms_inbound_sids (twilio_message_sid, message_id, created_at) "
           "SELECT twilio_message_sid, id, created_at FROM sms_messages "
           "WHERE direction = 'inbound' AND twilio_message_sid IS NOT NULL "
           "AND twilio_message_sid <> '' ORDER BY created_at",
       }) {
    if (Status s = (*conn)->execText(statement); !s.ok()) {
      return Status(s.code(), "ensure inbound SIDs: " + std::string(s.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace lw
