#include "storage/queue_item_row.h"

namespace lw {

QueueItem queueItemFromRow(const SqlRow& row) {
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
  if (row.has("consent_finalize_status")) item.ConsentFinalize = row.str("consent_finalize_status");
  return item;
}

}  // namespace lw
