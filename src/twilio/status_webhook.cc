// Twilio's delivery status callback: one event row per callback, the new
// status copied onto the message and its queue item, and the follow-ups
// that hang on the error code.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "carrier/tmobile_cap.h"
#include "core/app.h"
#include "core/text.h"
#include "storage/queue_item.h"
#include "twilio/send_client.h"
#include "twilio/signature.h"
#include "worker/failure.h"

namespace lw {
namespace {

// Last resort for stuck_reason, when neither Twilio's message nor the code's label gives one.
constexpr char kRetryBlockingFallback[] = "retry-blocking Twilio error";

struct QueueMapping {
  std::string status;  // "" leaves the queue status as it is
  bool hard = false;
};

// The error code is tested first and so outranks the status: "delivered" with "30022" still gives
// stuck and hard. Without a hard code the status is trimmed and lower-cased, so " Sent" maps to
// sent; a word not listed gives "" and hard = false.
QueueMapping queueStatusFromTwilio(std::string_view status, std::string_view errorCode) {
  if (!errorCode.empty() && isHardTwilioError(errorCode)) return {std::string(kQueueStuck), true};
  std::string s = toLower(trimSpace(status));
  if (s == "delivered") return {std::string(kQueueDelivered)};
  if (s == "failed" || s == "undelivered") return {std::string(kQueueFailed)};
  if (s == "queued" || s == "sending" || s == "sent" || s == "accepted" || s == "scheduled") {
    return {std::string(kQueueSent)};
  }
  return {};
}

// The queue row behind the message with this SID, with only the fields the
// follow-ups use.
std::optional<QueueItem> queueItemForTwilioSid(Pool& db, const std::string& sid) {
  StatusOr<SqlResult> res = db.query(
      "SELECT q.id, q.message_id, q.phone_to, q.source, q.estimated_segments, q.carrier, "
      "q.carrier_usage_kind FROM sms_queue q JOIN sms_messages m ON m.queue_id = q.id "
      "WHERE m.twilio_message_sid = ? LIMIT 1",
      {sid});
  // A failed query and a missing row look the same to the caller, which then skips its follow-up.
  if (!res.ok() || res->rows.empty()) return std::nullopt;
  const SqlRow& row = res->rows.front();
  // Fields not selected above keep their defaults; a follow-up that reads another one needs it
  // added to the SELECT too.
  QueueItem item;
  item.id = row.str("id");
  item.messageId = row.str("message_id");
  item.to = row.str("phone_to");
  item.source = row.str("source");
  item.estimatedSegments = row.i64("estimated_segments");
  item.carrier = row.str("carrier");
  item.carrierUsageKind = row.str("carrier_usage_kind");
  return item;
}

std::optional<std::string> firstCell(StatusOr<SqlResult> res) {
  if (!res.ok() || res->rows.empty()) return std::nullopt;
  return res->rows.front().str(size_t{0});
}

void appendAll(std::string* out, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) out->append(p);
}

// usageKind is the one field the form does not hold: readCallback derives it from carrier, and the
// two are written together.
struct StatusCallback {
  std::string sid;
  std::string status;  // trimmed
  std::string errorCode;
  std::string errorMessage;
  int64_t segments = 0;
  std::string carrier;
  std::string usageKind;
};

StatusCallback readCallback(const WebhookForm& form) {
  StatusCallback c;
  c.sid = form.first("MessageSid");
  c.status = form.firstNonBlank({"MessageStatus", "SmsStatus"});
  c.errorCode = form.first("ErrorCode");
  c.errorMessage = form.first("ErrorMessage");
  // Only a successful parse counts. The 0 set otherwise keeps appendSegmentsAndCarrier from
  // overwriting a stored count.
  if (!parseInt64(form.firstNonBlank({"NumSegments", "SmsSegments"}), &c.segments)) {
    c.segments = 0;
  }
  c.carrier = form.firstNonBlank({"Carrier", "ToCarrier", "CarrierName"});
  c.usageKind = carrierUsageKind(c.carrier);
  return c;
}

// The segment count and carrier go onto a row only when the callback has
// them; `table` is the column prefix ("" or "q.").
void appendSegmentsAndCarrier(const StatusCallback& c, std::string_view table, std::string* sql,
                              SqlParams* params) {
  // Each "?" added to the SQL has its value pushed in the same branch, because parameters bind by
  // position. With the prefix "q." and 2 segments this adds ", q.twilio_segments = ?" and the
  // value 2.
  if (c.segments > 0) {
    appendAll(sql, {", ", table, "twilio_segments = ?"});
    params->push_back(c.segments);
  }
  if (!c.carrier.empty()) {
    appendAll(sql, {", ", table, "carrier = ?, ", table, "carrier_usage_kind = ?"});
    params->push_back(c.carrier);
    params->push_back(c.usageKind);
  }
}

void updateMessageRows(Pool& db, const StatusCallback& c) {
  std::string sql =
      "UPDATE sms_messages SET status = ?, error_code = ?, error_message = ?, "
      "updated_at = UTC_TIMESTAMP(6)";
  // An empty error code or message is stored as NULL, so a callback without an error clears what
  // an earlier one left.
  SqlParams params = {c.status, nullIfEmpty(c.errorCode), nullIfEmpty(c.errorMessage)};
  appendSegmentsAndCarrier(c, "", &sql, &params);
  if (c.status == "delivered") sql += ", delivered_at = UTC_TIMESTAMP(6)";
  sql += " WHERE twilio_message_sid = ?";
  // Pushed last because its "?" stands in the WHERE clause, after the optional columns.
  params.push_back(c.sid);
  (void)db.exec(sql, params);
}

// Finds the queue row through its message. A row whose status is in kClosedToCallbacksSql is left
// alone entirely, error fields included; on any other, processing_at is cleared even when the
// status word maps to nothing.
void updateQueueRows(Pool& db, const StatusCallback& c, const QueueMapping& mapped,
                     const std::string& stuckReason) {
  std::string sql =
      "UPDATE sms_queue q JOIN sms_messages m ON m.queue_id = q.id SET "
      "q.twilio_error_code = ?, q.twilio_error_message = ?, q.processing_at = NULL";
  SqlParams params = {nullIfEmpty(c.errorCode), nullIfEmpty(c.errorMessage)};
  if (!mapped.status.empty()) {
    sql += ", q.status = ?";
    params.push_back(mapped.status);
  }
  appendSegmentsAndCarrier(c, "q.", &sql, &params);
  if (mapped.hard) {
    sql += ", q.stuck_reason = ?, q.hard_error = TRUE";
    params.push_back(stuckReason);
  }
  sql += " WHERE m.twilio_message_sid = ? AND q.status NOT IN (";
  // Spliced in as SQL text, not bound, so the constant has to be a valid list of SQL literals.
  sql += kClosedToCallbacksSql;
  sql += ")";
  params.push_back(c.sid);
  (void)db.exec(sql, params);
}

}  // namespace

// Records the event, then updates the message and queue rows before the follow-ups, which look the
// queue item up again by SID and so can read the carrier just written. One code can trigger
// several follow-ups: "30022" parks the item, may fail it for good, and records a T-Mobile cap
// event.
void App::handleTwilioStatus(const HttpRequest& r, HttpResponse& w) {
  std::optional<WebhookForm> form = authenticTwilioForm(cfg, r, w);
  if (!form) return;
  const StatusCallback c = readCallback(*form);
  const std::string payload = encodeJson(form->formMap());

  // Every statement below ignores its own failure: Twilio gets 200 once the
  // callback is authentic, and the later steps still run.
  std::optional<std::string> messageId = firstCell(db().query(
      "SELECT id FROM sms_messages WHERE twilio_message_sid = ? ORDER BY created_at DESC LIMIT 1",
      {c.sid}));
  (void)db().exec(
      "INSERT INTO sms_delivery_events (message_id, twilio_message_sid, status, error_code, "
      "error_message, raw_payload, created_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {messageId ? SqlParam(*messageId) : SqlParam(SqlNull{}), c.sid, c.status,
       nullIfEmpty(c.errorCode), nullIfEmpty(c.errorMessage), payload});
  // A callback whose message is not found is still logged, with a null message_id, as in the event
  // row.
  insertClickHouseSmsLog("delivery",
                         Json{{"message_id", messageId ? Json(*messageId) : Json(nullptr)},
                              {"twilio_message_sid", c.sid},
                              {"status", c.status},
                              {"error_code", c.errorCode},
                              {"error_message", c.errorMessage},
                              {"created_at", formatTime(absl::Now())}});

  updateMessageRows(db(), c);
  const QueueMapping mapped = queueStatusFromTwilio(c.status, c.errorCode);
  std::string stuckReason;
  if (mapped.hard) {
    const auto& labels = hardTwilioErrorCodes();
    auto label = labels.find(c.errorCode);
    // Twilio's own text comes first, then the table's label: "30033" without a message gives
    // "campaign_suspended".
    stuckReason = firstNonEmpty({c.errorMessage, label != labels.end() ? label->second : "",
                                 kRetryBlockingFallback});
  }
  updateQueueRows(db(), c, mapped, stuckReason);

  // "21610" is in the hard table too, so its callback records the opt-out first and then goes
  // through the terminal check.
  if (c.errorCode == "21610" || mapped.hard) {
    if (std::optional<QueueItem> item = queueItemForTwilioSid(db(), c.sid)) {
      if (c.errorCode == "21610") markManualOptOutFromTwilioError(*item, c.errorCode, c.errorMessage);
      if (mapped.hard && isNonRetryableQueueItem(*item)) {
        failQueueItemTerminal(*item, stuckReason, c.errorCode, c.errorMessage, true);
      }
    }
  }
  // Tests the mapped status, "" for an unknown word, rather than what the queue row now holds.
  if (isConsentFinalizing(mapped.status)) {
    std::optional<std::string> queueId = firstCell(db().query(
        "SELECT q.id FROM sms_queue q JOIN sms_messages m ON m.queue_id = q.id "
        "WHERE m.twilio_message_sid = ? LIMIT 1",
        {c.sid}));
    if (queueId) finalizePendingConsentForQueue(*queueId, mapped.status);
  }
  if (isTMobileCapError(c.errorCode)) {
    if (std::optional<QueueItem> item = queueItemForTwilioSid(db(), c.sid)) {
      // A callback without a segment count has 0 here, so an estimate of 2 stands: max(2, 0) = 2.
      // If it reports 3, max(2, 3) = 3 is recorded.
      recordTMobileUsageEvent(*item, "twilio_cap_error",
                              std::max(item->estimatedSegments, c.segments), c.errorCode,
                              c.errorMessage);
    }
  }
  writeJson(w, 200, Json{{"status", "ok"}});
}

}  // namespace lw
