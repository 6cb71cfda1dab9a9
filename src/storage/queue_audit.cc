/*
 * Writes one row to sms_queue_actions per action; the overload without a connection borrows one
 * from the pool, passes it to the other and drops the status.
 */
#include "storage/queue_audit.h"

namespace lw {

Status QueueAudit::log(Conn& c, const QueueAction& a) {
  std::string metadata = encodeJson(a.metadata);
  if (metadata.empty() || metadata == "null") metadata = "{}";
  return c
      .exec(
          "INSERT INTO sms_queue_actions (queue_id, action, performed_by, reason, "
          "before_status, after_status, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
          "UTC_TIMESTAMP(6))",
          {nullIfEmpty(a.queueId), a.action, a.performedBy, nullIfEmpty(a.reason),
           nullIfEmpty(a.before), nullIfEmpty(a.after), metadata})
      .status();
}

void QueueAudit::log(const QueueAction& a) {
  StatusOr<PooledConn> conn = db_.acquire();
  // When no connection can be had, the row is skipped without a trace.
  if (conn.ok()) (void)log(**conn, a);
}

}  // namespace lw
