/*
 * Turns a status change or a reply into a pending event row, written on the connection the caller
 * passes, so it commits or rolls back with whatever transaction is open there. Both append methods
 * take the same path: read the message joined with its application, let the routes choose a
 * target, build the JSON payload, insert. When the routes give no target the methods return OK and
 * write nothing, while a database error goes back to the caller.
 */
#include "storage/event_outbox.h"

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/json.h"

namespace lw {
namespace {

// The fields of the outbound message an event carries.
struct MessageContext {
  // Empty when a reply matched no earlier message; the payload then carries a null in_reply_to.
  std::string id;
  std::string to;
  std::string callbackUrl;
  std::string app;  // the sending application's id, "" for the administrator
  std::string appDefaultUrl;
  std::string appSecret;
  Json metadata;  // the send request's metadata, or null

  CallbackRouteKey routeKey() const { return {callbackUrl, app, appDefaultUrl, appSecret}; }
};

// A plain read of the application's row: the event's transaction locks
// nothing of it.
constexpr char kContextColumns[] =
    "SELECT m.id, m.phone_to, COALESCE(m.callback_url, '') AS callback_url, m.app_id AS app, "
    "COALESCE(a.default_callback_url, '') AS app_default_url, "
    "COALESCE(a.callback_signing_secret, '') AS app_secret, "
    "COALESCE(CAST(m.raw_payload AS CHAR), '') AS raw_payload "
    "FROM sms_messages m LEFT JOIN sms_applications a ON a.id = m.app_id ";

// Cells are read by name, so the names here must match the aliases in kContextColumns. app_id has
// no COALESCE there because str() already turns NULL into "".
MessageContext contextOf(const SqlRow& row) {
  MessageContext m{.id = row.str("id"),
                   .to = row.str("phone_to"),
                   .callbackUrl = row.str("callback_url"),
                   .app = row.str("app"),
                   .appDefaultUrl = row.str("app_default_url"),
                   .appSecret = row.str("app_secret")};
  const std::string raw = row.str("raw_payload");
  if (!raw.empty()) {
    // With exceptions off, malformed text yields a discarded value that is not an object. Metadata
    // then stays null, as it does for an array or a bare number, and the event still goes out.
    Json parsed = Json::parse(raw, nullptr, false);
    if (parsed.is_object()) m.metadata = std::move(parsed);
  }
  return m;
}

// Null unless user_ref is a string: {"user_ref": 42} gives null here, though the number still
// shows under metadata.
Json userRefOf(const Json& metadata) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find("user_ref");
  if (it == metadata.end() || !it->is_string()) return nullptr;
  return *it;
}

Json textOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The Standard Webhooks envelope: type, timestamp, data.
std::string envelope(std::string_view type, const std::string& occurredAt, Json data) {
  OrderedJson body;
  body["type"] = type;
  body["timestamp"] = occurredAt;
  // Goes through text to turn the Json value into the ordered type of the body.
  body["data"] = OrderedJson::parse(encodeJson(data));
  return encodeJson(body);
}

// type and status are views, so the text behind them must outlive the insertEvent call.
struct NewEventRow {
  std::string id;
  std::string messageId;
  std::string_view type;
  std::string_view status;
  CallbackTarget target;
  std::string app;
  std::string payload;
};

// The row is due at once, since next_attempt_at is the current time. These times come from the
// database's clock, whereas the payload's occurred_at comes from this process.
Status insertEvent(Conn& c, const NewEventRow& e) {
  return c
      .exec("INSERT INTO sms_callback_events (id, message_id, event_type, status, callback_url, "
            "app, payload, state, next_attempt_at, created_at, retries_since) VALUES (?, ?, ?, ?, ?, "
            "?, ?, 'pending', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
            {e.id, e.messageId, std::string(e.type), std::string(e.status), e.target.url,
             nullIfEmpty(e.app), e.payload})
      .status();
}

}  // namespace

// With routes_ left null, both append methods return OK before they touch the connection. The
// object is never deleted, so it stays usable while other statics are being destroyed.
const EventOutbox& EventOutbox::off() {
  static const EventOutbox* none = new EventOutbox();
  return *none;
}

Status EventOutbox::appendIn(Conn& c, const StatusEvent& e) const {
  if (routes_ == nullptr) return absl::OkStatus();
  StatusOr<SqlResult> rows = c.query(absl::StrCat(kContextColumns, "WHERE m.id = ?"), {e.messageId});
  if (!rows.ok()) return rows.status();
  // An unknown message is no error: the caller's transaction goes on without an event.
  if (rows->rows.empty()) return absl::OkStatus();
  const MessageContext m = contextOf(rows->rows[0]);
  std::optional<CallbackTarget> target = routes_->route(m.routeKey());
  if (!target) return absl::OkStatus();
  // The same id becomes the row's key and the payload's event_id, so the two can be matched.
  const std::string id = absl::StrCat("evt_", newId());
  const std::string occurredAt = formatTime(absl::Now());
  const std::string_view status = eventStatusName(e.status);
  Json data = {{"event_id", id},
               {"message_id", m.id},
               {"status", status},
               {"blocked_reason", textOrNull(e.blockedReason)},
               {"error_code", textOrNull(e.errorCode)},
               {"to", m.to},
               {"user_ref", userRefOf(m.metadata)},
               {"metadata", m.metadata},
               {"occurred_at", occurredAt}};
  return insertEvent(c, {.id = id,
                         .messageId = m.id,
                         .type = kStatusEventType,
                         .status = status,
                         .target = *target,
                         .app = m.app,
                         .payload = envelope(kStatusEventType, occurredAt, std::move(data))});
}

// The lookup compares phone_to with e.from, because whoever replies is the number the earlier
// message went to. The newest outbound message wins: with a one-hour window, one sent 3601 seconds
// ago no longer counts.
Status EventOutbox::appendReplyIn(Conn& c, const ReplyEvent& e) const {
  if (routes_ == nullptr) return absl::OkStatus();
  StatusOr<SqlResult> rows = c.query(
      absl::StrCat(kContextColumns,
                   "WHERE m.phone_to = ? AND m.direction = 'outbound' AND m.created_at >= "
                   "UTC_TIMESTAMP(6) - INTERVAL ? SECOND ORDER BY m.created_at DESC LIMIT 1"),
      {e.from, absl::ToInt64Seconds(replyWindow_)});
  if (!rows.ok()) return rows.status();
  MessageContext last;
  // Without a match the context stays empty and the routes are still asked, unlike in appendIn,
  // which stops at a missing message.
  if (!rows->rows.empty()) last = contextOf(rows->rows[0]);
  std::optional<CallbackTarget> target = routes_->route(last.routeKey());
  if (!target) return absl::OkStatus();
  const std::string id = absl::StrCat("evt_", newId());
  const std::string occurredAt = formatTime(absl::Now());
  Json data = {{"event_id", id},
               {"message_id", e.messageId},
               {"status", "received"},
               {"from", e.from},
               {"to", e.to},
               {"body", e.body},
               {"consent_effect", consentEffectName(e.consentEffect)},
               {"in_reply_to", textOrNull(last.id)},
               {"user_ref", userRefOf(last.metadata)},
               {"metadata", last.metadata},
               {"occurred_at", occurredAt}};
  // The row is tied to the reply's own message; the outbound one appears only in the payload.
  return insertEvent(c, {.id = id,
                         .messageId = e.messageId,
                         .type = kReplyEventType,
                         .status = "received",
                         .target = *target,
                         .app = last.app,
                         .payload = envelope(kReplyEventType, occurredAt, std::move(data))});
}

}  // namespace lw
