// The message record: one sms_messages row as the listings show it, a
// dictionary of 24 keys.
#ifndef LARK_WIRE_OPS_MESSAGE_RECORD_H_
#define LARK_WIRE_OPS_MESSAGE_RECORD_H_

#include <array>

#include "ops/record_fields.h"

namespace lw {

// Each entry pairs a JSON key with the SQL expression that fills it and the kind that decodes it;
// keys may differ from columns, as `from` reads phone_from. The message listings use this one
// array both to build the SELECT list and to decode the rows, so an entry added here reaches both.
// Text wrapped in COALESCE shows NULL as '', while the kNullable kinds mark times and numbers that
// may be absent. The declared size must follow the entries: one too many does not compile.
inline constexpr std::array<RecordField, 24> kMessageRecordFields = {{
    {"id", "id", FieldKind::kText},
    {"queue_id", "COALESCE(queue_id, '')", FieldKind::kText},
    {"direction", "direction", FieldKind::kText},
    {"from", "phone_from", FieldKind::kText},
    {"to", "phone_to", FieldKind::kText},
    {"body", "body", FieldKind::kText},
    {"status", "status", FieldKind::kText},
    {"source", "source", FieldKind::kText},
    {"twilio_message_sid", "COALESCE(twilio_message_sid, '')", FieldKind::kText},
    {"error_code", "COALESCE(error_code, '')", FieldKind::kText},
    {"error_message", "COALESCE(error_message, '')", FieldKind::kText},
    {"created_at", "created_at", FieldKind::kTime},
    {"updated_at", "updated_at", FieldKind::kTime},
    {"sent_at", "sent_at", FieldKind::kNullableTime},
    {"received_at", "received_at", FieldKind::kNullableTime},
    {"delivered_at", "delivered_at", FieldKind::kNullableTime},
    {"character_count", "character_count", FieldKind::kInt},
    {"encoding_type", "encoding_type", FieldKind::kText},
    {"estimated_segments", "estimated_segments", FieldKind::kInt},
    {"twilio_segments", "twilio_segments", FieldKind::kNullableInt},
    {"carrier", "COALESCE(carrier, '')", FieldKind::kText},
    {"carrier_usage_kind", "carrier_usage_kind", FieldKind::kText},
    {"validation_error", "COALESCE(validation_error, '')", FieldKind::kText},
    {"validation_failure_type", "COALESCE(validation_failure_type, '')", FieldKind::kText},
}};

}  // namespace lw

#endif  // LARK_WIRE_OPS_MESSAGE_RECORD_H_
