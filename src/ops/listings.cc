// Read-only listings of messages, delivery callbacks and queue errors.
#include <array>
#include <string>

#include "absl/strings/str_cat.h"
#include "core/app.h"
#include "core/text.h"
#include "intake/analysis.h"
#include "ops/message_record.h"
#include "ops/record_fields.h"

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

const std::string& messageSelect() {
  static const std::string sql =
      absl::StrCat("SELECT ", selectList(kMessageRecordFields), " FROM sms_messages ");
  return sql;
}

// Runs `sql` and answers {"items": records}, or 500 with the error.
void writeListing(Pool& db, HttpResponse& w, std::span<const RecordField> fields,
                  const std::string& sql, const SqlParams& params, Json extra = Json::object()) {
  StatusOr<SqlResult> result = db.query(sql, params);
  if (!result.ok()) {
    writeJson(w, 500, Json{{"error", errorText(result.status())}});
    return;
  }
  extra["items"] = recordsFromResult(fields, *result);
  writeJson(w, 200, extra);
}

}  // namespace

void App::handleListMessages(const HttpRequest& r, HttpResponse& w,
                             const std::string& direction) {
  int64_t limit = boundedLimit(r, 200, 1000);
  static const std::string sql =
      absl::StrCat(messageSelect(), "WHERE direction = ? ORDER BY created_at DESC LIMIT ?");
  writeListing(db(), w, kMessageRecordFields, sql, {direction, limit});
}

void App::handleConversation(const HttpRequest& r, HttpResponse& w) {
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  StatusOr<std::string> phone = normalizePhone(queryFirst(query, "phone"));
  if (!phone.ok()) {
    writeJson(w, 400, Json{{"error", errorText(phone.status())}});
    return;
  }
  int64_t limit = boundedLimit(r, 200, 1000);
  static const std::string sql = absl::StrCat(
      messageSelect(), "WHERE phone_from = ? OR phone_to = ? ORDER BY created_at DESC LIMIT ?");
  writeListing(db(), w, kMessageRecordFields, sql, {*phone, *phone, limit},
               Json{{"phone", *phone}});
}

void App::handleGetMessage(const HttpRequest& r, HttpResponse& w, const std::string& id) {
  static const std::string sql = absl::StrCat(messageSelect(), "WHERE id = ? LIMIT 1");
  StatusOr<SqlResult> result = db().query(sql, {id});
  if (!result.ok()) {
    writeJson(w, 500, Json{{"error", errorText(result.status())}});
    return;
  }
  if (result->rows.empty()) {
    writeJson(w, 404, Json{{"error", "message not found"}});
    return;
  }
  writeJson(w, 200,
            Json{{"message", recordFromRow(kMessageRecordFields, result->rows.front())}});
}

void App::handleListDeliveries(const HttpRequest& r, HttpResponse& w, bool errorsOnly) {
  int64_t limit = boundedLimit(r, 200, 1000);
  static const std::string all = absl::StrCat(
      "SELECT ", selectList(kDeliveryRecordFields), " FROM sms_delivery_events ");
  static const std::string everything = absl::StrCat(all, "ORDER BY created_at DESC LIMIT ?");
  static const std::string errors = absl::StrCat(
      all,
      "WHERE error_code IS NOT NULL OR error_message IS NOT NULL "
      "OR status IN ('failed', 'undelivered') ORDER BY created_at DESC LIMIT ?");
  writeListing(db(), w, kDeliveryRecordFields, errorsOnly ? errors : everything, {limit});
}

void App::handleRecentErrors(const HttpRequest& r, HttpResponse& w) {
  int64_t limit = boundedLimit(r, 50, 500);
  static const std::string sql = absl::StrCat(
      "SELECT ", selectList(kErrorRecordFields), " FROM sms_queue WHERE status IN (",
      std::string(kShownAsErrorSql),
      ") OR twilio_error_code IS NOT NULL OR validation_error IS NOT NULL "
      "ORDER BY updated_at DESC LIMIT ?");
  writeListing(db(), w, kErrorRecordFields, sql, {limit});
}

}  // namespace lw
