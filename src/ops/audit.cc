/*
 * Writes one row to sms_queue_actions for an action on a queue item, timed in UTC by the database,
 * and discards the insert's result, so callers never learn of a failure.
 */
#include "core/app.h"

namespace lw {

void App::logQueueAction(const std::string& id, const std::string& action,
                         const std::string& actor, const std::string& reason,
                         const std::string& before, const std::string& after,
                         const Json& metadata) {
  std::string encoded = encodeJson(metadata);
  // Absent metadata is stored as an empty object, not as JSON null.
  if (encoded.empty() || encoded == "null") encoded = "{}";
  // The trail never fails the action it describes.
  (void)db().exec(
      "INSERT INTO sms_queue_actions (queue_id, action, performed_by, reason, before_status, "
      "after_status, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {nullIfEmpty(id), action, actor, nullIfEmpty(reason), nullIfEmpty(before),
       nullIfEmpty(after), encoded});
}

}  // namespace lw
