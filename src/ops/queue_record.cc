/*
 * Reads one sms_queue row by id, in two shapes. getQueueItem takes its columns and its JSON from
 * the same field table, while queueItemForRetry selects only what the typed QueueItem needs.
 * Neither query filters by status, so a deleted item is found as well, and neither locks the row,
 * so its status may have changed by the time the caller acts on it.
 */
#include "ops/queue_record.h"

#include "absl/strings/str_cat.h"
#include "storage/queue_item_row.h"

namespace lw {
namespace {

// An id without a row becomes a kNotFound error, which callers can tell from a failed query.
Status queueItemNotFound() { return makeError(ErrorKind::kNotFound, "queue item not found"); }

}  // namespace

StatusOr<Json> getQueueItem(Pool& db, const std::string& id) {
  // Built once, on the first call. The table's order fixes the column order that recordFromRow
  // relies on.
  static const std::string sql = absl::StrCat("SELECT ", selectList(kQueueRecordFields),
                                              " FROM sms_queue WHERE id = ? LIMIT 1");
  StatusOr<SqlResult> result = db.query(sql, {id});
  if (!result.ok()) return result.status();
  if (result->rows.empty()) return queueItemNotFound();
  return recordFromRow(kQueueRecordFields, result->rows.front());
}

StatusOr<QueueItem> queueItemForRetry(Pool& db, const std::string& id) {
  // The aliases give the COALESCE columns back their plain names, and NULL texts arrive as "".
  StatusOr<SqlResult> result = db.query(
      "SELECT id, message_id, phone_to, COALESCE(phone_from, '') AS phone_from, body, status, "
      "source, attempts, max_attempts, bypass_opt_in, character_count, encoding_type, "
      "estimated_segments, COALESCE(carrier, '') AS carrier, carrier_usage_kind, hard_error, "
      "COALESCE(last_error, '') AS last_error, "
      "COALESCE(twilio_error_code, '') AS twilio_error_code, "
      "COALESCE(validation_error, '') AS validation_error "
      "FROM sms_queue WHERE id = ? LIMIT 1",
      {id});
  if (!result.ok()) return result.status();
  if (result->rows.empty()) return queueItemNotFound();
  const SqlRow& row = result->rows.front();
  return queueItemFromRow(row);
}

}  // namespace lw
