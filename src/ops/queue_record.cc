#include "ops/queue_record.h"

#include "absl/strings/str_cat.h"

namespace lw {
namespace {

Status queueItemNotFound() { return makeError(ErrorKind::kNotFound, "queue item not found"); }

}  // namespace

StatusOr<Json> getQueueItem(Pool& db, const std::string& id) {
  static const std::string sql = absl::StrCat("SELECT ", selectList(kQueueRecordFields),
                                              " FROM sms_queue WHERE id = ? LIMIT 1");
  StatusOr<SqlResult> result = db.query(sql, {id});
  if (!result.ok()) return result.status();
  if (result->rows.empty()) return queueItemNotFound();
  return recordFromRow(kQueueRecordFields, result->rows.front());
}

StatusOr<QueueItem> queueItemForRetry(Pool& db, const std::string& id) {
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
  QueueItem item;
  item.ID = row.str("id");
  item.MessageID = row.str("message_id");
  item.To = row.str("phone_to");
  item.From = row.str("phone_from");
  item.Body = row.str("body");
  item.Status = row.str("status");
  item.Source = row.str("source");
  item.Attempts = row.i64("attempts");
  item.MaxAttempts = row.i64("max_attempts");
  item.BypassOptIn = row.boolean("bypass_opt_in");
  item.CharacterCount = row.i64("character_count");
  item.EncodingType = row.str("encoding_type");
  item.EstimatedSegments = row.i64("estimated_segments");
  item.Carrier = row.str("carrier");
  item.CarrierUsageKind = row.str("carrier_usage_kind");
  item.HardError = row.boolean("hard_error");
  item.LastError = row.str("last_error");
  item.TwilioErrorCode = row.str("twilio_error_code");
  item.ValidationError = row.str("validation_error");
  return item;
}

}  // namespace lw
