#include "storage/indexes.h"


namespace lw {

const std::vector<std::string>& queryIndexStatements() {
  static const auto* statements = new std::vector<std::string>{
      // The pending opt-out lookup asked on every send and every pass:
      // phone_to, consent_finalize_status and consent_finalized_at are
      // its equality tests.
      "CREATE INDEX IF NOT EXISTS idx_sms_queue_pending_consent ON "
      "sms_queue(phone_to, consent_finalize_status, consent_finalized_at)",
      // The last known carrier of a number, asked on every send: the
      // newest row with a carrier, per direction, read from the index alone.
      "CREATE INDEX IF NOT EXISTS idx_sms_messages_to_updated_carrier ON "
      "sms_messages(phone_to, updated_at, carrier)",
      "CREATE INDEX IF NOT EXISTS idx_sms_messages_from_updated_carrier ON "
      "sms_messages(phone_from, updated_at, carrier)",
      // Sends per minute over the last hour (the console's chart): a range
      // of sent_at instead of a scan of every message.
      "CREATE INDEX IF NOT EXISTS idx_sms_messages_sent_at ON sms_messages(sent_at)",
      // Delivery errors grouped by code over the last days.
      "CREATE INDEX IF NOT EXISTS idx_sms_delivery_created ON sms_delivery_events(created_at)",
  };
  return *statements;
}

Status ensureIndexes(Pool& db) {
  for (const std::string& statement : queryIndexStatements()) {
    StatusOr<PooledConn> conn = db.acquire();
    if (!conn.ok()) return conn.status();
    if (Status s = (*conn)->execText(statement); !s.ok()) {
      return Status(s.code(), "ensure indexes: " + std::string(s.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace lw
