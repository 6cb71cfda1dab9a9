// The queue item as operators see it: a dictionary of 37 keys.
#ifndef LARK_WIRE_OPS_QUEUE_RECORD_H_
#define LARK_WIRE_OPS_QUEUE_RECORD_H_

#include <array>
#include <string>

#include "ops/record_fields.h"

namespace lw {

// Each entry holds the JSON key, the select expression and how the value is converted. The order
// sets both the column order of the SELECT and the position recordFromRow reads, so an entry can
// be moved freely but must stay whole. Change the array size along with the entries: one too many
// does not compile, but one too few leaves an entry with an empty expression, which breaks the
// SELECT. Nullable texts need COALESCE, as kText does no NULL check of its own. twilio_segments is
// kNullableInt, so an unknown count shows as null and not as 0.
inline constexpr std::array<RecordField, 37> kQueueRecordFields = {{
    {"id", "id", FieldKind::kText},
    {"message_id", "message_id", FieldKind::kText},
    {"to", "phone_to", FieldKind::kText},
    {"from", "COALESCE(phone_from, '')", FieldKind::kText},
    {"body", "body", FieldKind::kText},
    {"status", "status", FieldKind::kText},
    {"source", "source", FieldKind::kText},
    {"attempts", "attempts", FieldKind::kInt},
    {"max_attempts", "max_attempts", FieldKind::kInt},
    {"last_error", "COALESCE(last_error, '')", FieldKind::kText},
    {"next_attempt_at", "next_attempt_at", FieldKind::kTime},
    {"processing_at", "processing_at", FieldKind::kNullableTime},
    {"sent_at", "sent_at", FieldKind::kNullableTime},
    {"created_at", "created_at", FieldKind::kTime},
    {"updated_at", "updated_at", FieldKind::kTime},
    {"character_count", "character_count", FieldKind::kInt},
    {"encoding_type", "encoding_type", FieldKind::kText},
    {"estimated_segments", "estimated_segments", FieldKind::kInt},
    {"twilio_segments", "twilio_segments", FieldKind::kNullableInt},
    {"carrier", "COALESCE(carrier, '')", FieldKind::kText},
    {"carrier_usage_kind", "carrier_usage_kind", FieldKind::kText},
    {"stuck_reason", "COALESCE(stuck_reason, '')", FieldKind::kText},
    {"validation_error", "COALESCE(validation_error, '')", FieldKind::kText},
    {"validation_failure_type", "COALESCE(validation_failure_type, '')", FieldKind::kText},
    {"twilio_error_code", "COALESCE(twilio_error_code, '')", FieldKind::kText},
    {"twilio_error_message", "COALESCE(twilio_error_message, '')", FieldKind::kText},
    {"hard_error", "hard_error", FieldKind::kBool},
    {"manual_retry_count", "manual_retry_count", FieldKind::kInt},
    {"last_manual_action", "COALESCE(last_manual_action, '')", FieldKind::kText},
    {"last_manual_action_by", "COALESCE(last_manual_action_by, '')", FieldKind::kText},
    {"last_manual_action_at", "last_manual_action_at", FieldKind::kNullableTime},
    {"deleted_at", "deleted_at", FieldKind::kNullableTime},
    {"canceled_at", "canceled_at", FieldKind::kNullableTime},
    {"cancel_reason", "COALESCE(cancel_reason, '')", FieldKind::kText},
    {"send_at", "send_at", FieldKind::kNullableTime},
    {"expire_at", "expire_at", FieldKind::kNullableTime},
    {"priority", "priority", FieldKind::kText},
}};

}  // namespace lw

#endif  // LARK_WIRE_OPS_QUEUE_RECORD_H_
