/*
 * Copies one result row into a QueueItem, column by column and by name.
 */
#include "storage/queue_item_row.h"

namespace lw {

QueueItem queueItemFromRow(const SqlRow& row) {
  // The claim token, cap hold, due time, message status, expiry and request id are not read here,
  // so they keep the defaults QueueItem declares.
  QueueItem item;
  item.id = row.str("id");
  item.messageId = row.str("message_id");
  item.to = row.str("phone_to");
  item.from = row.str("phone_from");
  item.body = row.str("body");
  item.status = row.str("status");
  item.source = row.str("source");
  item.attempts = row.i64("attempts");
  item.maxAttempts = row.i64("max_attempts");
  item.bypassOptIn = row.boolean("bypass_opt_in");
  item.characterCount = row.i64("character_count");
  item.encodingType = row.str("encoding_type");
  item.estimatedSegments = row.i64("estimated_segments");
  item.carrier = row.str("carrier");
  item.carrierUsageKind = row.str("carrier_usage_kind");
  item.hardError = row.boolean("hard_error");
  item.lastError = row.str("last_error");
  item.twilioErrorCode = row.str("twilio_error_code");
  item.validationError = row.str("validation_error");
  // Asking has() first lets a query leave this column out.
  if (row.has("consent_finalize_status")) item.consentFinalize = row.str("consent_finalize_status");
  return item;
}

}  // namespace lw
