#include "ops/listings.h"

#include <array>
#include <span>

#include "absl/strings/str_cat.h"
#include "ops/message_record.h"
#include "ops/queue_record.h"
#include "ops/record_fields.h"
#include "storage/queue_item.h"

namespace lw {
namespace {

constexpr std::array<RecordField, 7> kDeliveryRecordFields = {{
    {"id", "id", FieldKind::kUint},
    {"message_id", "COALESCE(message_id, '')", FieldKind::kText},
    {"twilio_message_sid", "twilio_message_sid", FieldKind::kText},
    {"status", "status", FieldKind::kText},
    {"error_code", "COALESCE(error_code, '')", FieldKind::kText},
    {"error_message", "COALESCE(error_message, '')", FieldKind::kText},
    {"created_at", "created_at", FieldKind::kTime},
}};

constexpr std::array<RecordField, 10> kErrorRecordFields = {{
    {"id", "id", FieldKind::kText},
    {"message_id", "message_id", FieldKind::kText},
    {"to", "phone_to", FieldKind::kText},
    {"status", "status", FieldKind::kText},
    {"last_error", "COALESCE(last_error, '')", FieldKind::kText},
    {"stuck_reason", "COALESCE(stuck_reason, '')", FieldKind::kText},
    {"validation_error", "COALESCE(validation_error, '')", FieldKind::kText},
    {"twilio_error_code", "COALESCE(twilio_error_code, '')", FieldKind::kText},
    {"twilio_error_message", "COALESCE(twilio_error_message, '')", FieldKind::kText},
    {"updated_at", "updated_at", FieldKind::kTime},
}};

std::string select(std::span<const RecordField> fields, const char* table) {
  return absl::StrCat("SELECT ", selectList(fields), " FROM ", table, " ");
}

const std::string& messageSelect() {
  static const std::string* sql = new std::string(select(kMessageRecordFields, "sms_messages"));
  return *sql;
}

const std::string& queueSelect() {
  static const std::string* sql = new std::string(select(kQueueRecordFields, "sms_queue"));
  return *sql;
}

StatusOr<Json> records(Pool& db, std::span<const RecordField> fields, const std::string& sql,
                       const SqlParams& params) {
  StatusOr<SqlResult> result = db.query(sql, params);
  if (!result.ok()) return result.status();
  return recordsFromResult(fields, *result);
}

// The one record of `sql`, or a kNotFound error with `missing`.
StatusOr<Json> oneRecord(Pool& db, std::span<const RecordField> fields, const std::string& sql,
                         const SqlParams& params, const char* missing) {
  StatusOr<SqlResult> result = db.query(sql, params);
  if (!result.ok()) return result.status();
  if (result->rows.empty()) return makeError(ErrorKind::kNotFound, missing);
  return recordFromRow(fields, result->rows.front());
}

}  // namespace

StatusOr<Json> Listings::queueItems(const std::string& status, int64_t limit) {
  static const std::string* all =
      new std::string(absl::StrCat(queueSelect(), "ORDER BY created_at DESC LIMIT ?"));
  static const std::string* byStatus = new std::string(
      absl::StrCat(queueSelect(), "WHERE status = ? ORDER BY created_at DESC LIMIT ?"));
  if (status.empty()) return records(db_, kQueueRecordFields, *all, {limit});
  return records(db_, kQueueRecordFields, *byStatus, {status, limit});
}

StatusOr<Json> Listings::queueItem(const std::string& id) {
  static const std::string* sql =
      new std::string(absl::StrCat(queueSelect(), "WHERE id = ? LIMIT 1"));
  return oneRecord(db_, kQueueRecordFields, *sql, {id}, "queue item not found");
}

StatusOr<Json> Listings::messages(const std::string& direction, int64_t limit) {
  static const std::string* sql = new std::string(
      absl::StrCat(messageSelect(), "WHERE direction = ? ORDER BY created_at DESC LIMIT ?"));
  return records(db_, kMessageRecordFields, *sql, {direction, limit});
}

StatusOr<Json> Listings::conversation(const std::string& phone, int64_t limit) {
  static const std::string* sql = new std::string(absl::StrCat(
      messageSelect(), "WHERE phone_from = ? OR phone_to = ? ORDER BY created_at DESC LIMIT ?"));
  return records(db_, kMessageRecordFields, *sql, {phone, phone, limit});
}

StatusOr<Json> Listings::message(const std::string& id) {
  static const std::string* sql =
      new std::string(absl::StrCat(messageSelect(), "WHERE id = ? LIMIT 1"));
  return oneRecord(db_, kMessageRecordFields, *sql, {id}, "message not found");
}

StatusOr<Json> Listings::deliveries(bool errorsOnly, int64_t limit) {
  static const std::string* all = new std::string(absl::StrCat(
      select(kDeliveryRecordFields, "sms_delivery_events"), "ORDER BY created_at DESC LIMIT ?"));
  static const std::string* errors = new std::string(
      absl::StrCat(select(kDeliveryRecordFields, "sms_delivery_events"),
                   "WHERE error_code IS NOT NULL OR error_message IS NOT NULL OR status IN (",
                   std::string(kDeliveryErrorSql), ") ORDER BY created_at DESC LIMIT ?"));
  return records(db_, kDeliveryRecordFields, errorsOnly ? *errors : *all, {limit});
}

StatusOr<Json> Listings::recentErrors(int64_t limit) {
  static const std::string* sql = new std::string(absl::StrCat(
      select(kErrorRecordFields, "sms_queue"), "WHERE status IN (", std::string(kShownAsErrorSql),
      ") OR twilio_error_code IS NOT NULL OR validation_error IS NOT NULL "
      "ORDER BY updated_at DESC LIMIT ?"));
  return records(db_, kErrorRecordFields, *sql, {limit});
}

}  // namespace lw
