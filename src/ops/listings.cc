/*
 * Runs fixed SELECT statements on the pool with the caller's values bound as parameters, and turns
 * the rows into JSON records or counts. In the record listings one field table drives both ends:
 * it gives the SELECT list and then decodes the result, so the two cannot drift apart. A lookup of
 * one record fails with kNotFound on an empty result, whereas a list answers null. The action
 * trail and the aggregates write their own column lists and read them by position. The only state
 * kept between calls is SQL text, built once on first use.
 */
#include "ops/listings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "absl/strings/str_cat.h"
#include "ops/message_record.h"
#include "ops/queue_record.h"
#include "ops/record_fields.h"
#include "storage/queue_item.h"

namespace lw {
namespace {

// Each entry is the JSON key, the SQL expression that fills it and the way the value is decoded.
// COALESCE turns a NULL code or message into '', so a reader of the record cannot tell the two
// apart; the error filter in `deliveries` tests the raw columns instead.
constexpr std::array<RecordField, 7> kDeliveryRecordFields = {{
    {"id", "id", FieldKind::kUint},
    {"message_id", "COALESCE(message_id, '')", FieldKind::kText},
    {"twilio_message_sid", "twilio_message_sid", FieldKind::kText},
    {"status", "status", FieldKind::kText},
    {"error_code", "COALESCE(error_code, '')", FieldKind::kText},
    {"error_message", "COALESCE(error_message, '')", FieldKind::kText},
    {"created_at", "created_at", FieldKind::kTime},
}};

// sms_queue rows cut down to what explains a failure. Keys need not match columns: `to` reads
// phone_to, so a key can be renamed without touching the schema.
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

// The trailing space matters, because callers append WHERE or ORDER BY directly. `fields` must be
// the table that later decodes the rows.
std::string select(std::span<const RecordField> fields, const char* table) {
  return absl::StrCat("SELECT ", selectList(fields), " FROM ", table, " ");
}

// Built on the first call and never freed, so it stays valid for calls made while the process
// shuts down. Initialization of a function-local static is thread-safe, and the other static SQL
// strings here rely on that too.
const std::string& messageSelect() {
  static const std::string* sql = new std::string(select(kMessageRecordFields, "sms_messages"));
  return *sql;
}

const std::string& queueSelect() {
  static const std::string* sql = new std::string(select(kQueueRecordFields, "sms_queue"));
  return *sql;
}

// A database error goes back unchanged, so a failed query is never mistaken for an empty list.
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
  // Must come before front(), which is undefined on an empty container.
  if (result->rows.empty()) return makeError(ErrorKind::kNotFound, missing);
  return recordFromRow(fields, result->rows.front());
}

}  // namespace

// Assembles the WHERE clause from the filters that are set. With a status and a `since`, the text
// becomes "WHERE status = ? AND created_at >= ? " and the parameters are status, since, limit,
// offset.
StatusOr<Json> Listings::queueItems(const QueueFilter& f) {
  // Each filter adds one fixed fragment; values are parameters.
  std::string where;
  // Placeholders are matched by position, so values must be added in the order in which their
  // marks appear in the text.
  SqlParams params;
  // Whether `where` is still empty decides between WHERE and AND. Adding the fragment and its
  // value in one step keeps marks and parameters in line.
  auto filter = [&](const char* fragment, SqlParam value) {
    absl::StrAppend(&where, where.empty() ? "WHERE " : "AND ", fragment, " ");
    params.push_back(std::move(value));
  };
  if (!f.status.empty()) filter("status = ?", f.status);
  if (!f.phone.empty()) filter("phone_to = ?", f.phone);
  if (f.since) filter("created_at >= ?", *f.since);
  if (f.until) filter("created_at < ?", *f.until);
  // Limit and offset go last because their marks follow the whole WHERE clause. They are bound
  // even when no filter is set.
  params.push_back(f.limit);
  params.push_back(f.offset);
  return records(db_, kQueueRecordFields,
                 absl::StrCat(queueSelect(), where,
                              "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"),
                 params);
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

// The phone is bound twice, once for each side. A message with the same number on both sides still
// appears once, since OR tests the row as a whole.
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

// The direction is a literal in the SQL, so no argument can make this list return inbound
// messages.
StatusOr<Json> Listings::outboundOf(const std::string& appId, int64_t limit) {
  static const std::string* sql = new std::string(absl::StrCat(
      messageSelect(),
      "WHERE app_id = ? AND direction = 'outbound' ORDER BY created_at DESC LIMIT ?"));
  return records(db_, kMessageRecordFields, *sql, {appId, limit});
}

// Both conditions sit in one query, so an id that belongs to another application gives the same
// empty result, and the same error text, as an unknown id.
StatusOr<Json> Listings::messageOf(const std::string& id, const std::string& appId) {
  static const std::string* sql =
      new std::string(absl::StrCat(messageSelect(), "WHERE id = ? AND app_id = ? LIMIT 1"));
  return oneRecord(db_, kMessageRecordFields, *sql, {id, appId}, "message not found");
}

// Both statements take the limit as their sole parameter, which lets one call serve either. A
// callback reports an error if it has a code, a message or a status in kDeliveryErrorSql, so a row
// with a NULL code can still qualify. That list is spliced in as SQL text because a placeholder
// stands for one value, not for several.
StatusOr<Json> Listings::deliveries(bool errorsOnly, int64_t limit) {
  static const std::string* all = new std::string(absl::StrCat(
      select(kDeliveryRecordFields, "sms_delivery_events"), "ORDER BY created_at DESC LIMIT ?"));
  static const std::string* errors = new std::string(
      absl::StrCat(select(kDeliveryRecordFields, "sms_delivery_events"),
                   "WHERE error_code IS NOT NULL OR error_message IS NOT NULL OR status IN (",
                   std::string(kDeliveryErrorSql), ") ORDER BY created_at DESC LIMIT ?"));
  return records(db_, kDeliveryRecordFields, errorsOnly ? *errors : *all, {limit});
}

// An item qualifies by its status alone, or by a recorded Twilio code or validation error whatever
// its status. last_error and stuck_reason are shown but do not select a row.
StatusOr<Json> Listings::recentErrors(int64_t limit) {
  static const std::string* sql = new std::string(absl::StrCat(
      select(kErrorRecordFields, "sms_queue"), "WHERE status IN (", std::string(kShownAsErrorSql),
      ") OR twilio_error_code IS NOT NULL OR validation_error IS NOT NULL "
      "ORDER BY updated_at DESC LIMIT ?"));
  return records(db_, kErrorRecordFields, *sql, {limit});
}

StatusOr<Json> Listings::queueActions(const std::string& id, int64_t limit) {
  // Asked first so that an unknown id answers kNotFound; the second query alone returns no rows
  // both for an unknown item and for one without actions.
  StatusOr<SqlResult> exists = db_.query("SELECT id FROM sms_queue WHERE id = ?", {id});
  if (!exists.ok()) return exists.status();
  if (exists->rows.empty()) return makeError(ErrorKind::kNotFound, "queue item not found");
  // The loop reads these columns by index, from 0 for id to 7 for created_at, so a change to this
  // list must be carried over there.
  StatusOr<SqlResult> rows = db_.query(
      "SELECT id, action, performed_by, COALESCE(reason, ''), COALESCE(before_status, ''), "
      "COALESCE(after_status, ''), CAST(metadata AS CHAR), created_at FROM sms_queue_actions "
      "WHERE queue_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {id, limit});
  if (!rows.ok()) return rows.status();
  Json items;  // null when there are none, as the other listings answer
  for (const SqlRow& row : rows->rows) {
    Json metadata = Json::object();
    // NULL metadata stays an empty object. Text that does not decode as JSON is passed on as a
    // plain string, so one such row does not fail the whole trail.
    if (!row.isNull(6)) {
      StatusOr<Json> decoded = decodeJson(row.str(6));
      metadata = decoded.ok() ? *decoded : Json(row.str(6));
    }
    items.push_back(Json{{"id", static_cast<uint64_t>(row.i64(0))},
                         {"queue_id", id},
                         {"action", row.str(1)},
                         {"performed_by", row.str(2)},
                         {"reason", row.str(3)},
                         {"before_status", row.str(4)},
                         {"after_status", row.str(5)},
                         {"metadata", metadata},
                         {"created_at", formatTime(row.time(7).value_or(absl::UnixEpoch()))}});
  }
  return items;
}

// Callbacks without a code share the '' group. MAX over the message picks the one that sorts last
// as text, not the latest, so it is only a sample of the group. The numbers in GROUP BY and ORDER
// BY are select-list positions: groups come by count, then by code, and reordering the columns
// would change both.
StatusOr<Json> Listings::deliveryErrorsByCode(absl::Time since) {
  static const std::string* sql = new std::string(absl::StrCat(
      "SELECT COALESCE(error_code, ''), COUNT(*), COUNT(DISTINCT twilio_message_sid), "
      "MAX(created_at), MAX(COALESCE(error_message, '')) FROM sms_delivery_events "
      "WHERE created_at >= ? AND (error_code IS NOT NULL OR error_message IS NOT NULL "
      "OR status IN (",
      std::string(kDeliveryErrorSql), ")) GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 200"));
  StatusOr<SqlResult> rows = db_.query(*sql, {since});
  if (!rows.ok()) return rows.status();
  Json items;
  for (const SqlRow& row : rows->rows) {
    items.push_back(Json{{"error_code", row.str(0)},
                         {"count", row.i64(1)},
                         {"messages", row.i64(2)},
                         {"last_seen_at", formatTime(row.time(3).value_or(absl::UnixEpoch()))},
                         {"error_message", row.str(4)}});
  }
  return items;
}

StatusOr<std::map<std::string, int64_t>> Listings::queueCountsByStatus() {
  static constexpr std::string_view kAllStatuses[] = {
      kQueueQueued, kQueuePendingRetry, kQueueProcessing, kQueueSending,
      kQueueSent,   kQueueDelivered,    kQueueFailed,     kQueueStuck,
      kQueueBlocked, kQueueCanceled,    kQueueDeleted,    kQueueExpired};
  StatusOr<SqlResult> rows = db_.query("SELECT status, COUNT(*) FROM sms_queue GROUP BY status");
  if (!rows.ok()) return rows.status();
  std::map<std::string, int64_t> counts;
  // The zeros must be set before the rows are copied in, or they would wipe real counts. A status
  // in the table but not in this list still gets a key from its row.
  for (std::string_view status : kAllStatuses) counts[std::string(status)] = 0;
  for (const SqlRow& row : rows->rows) counts[row.str(0)] = row.i64(1);
  return counts;
}

// Two grouped queries over the same half-open range are folded into one vector indexed by minute.
// DATE_FORMAT cuts times to :00 seconds, so `from` should be a whole minute for the buckets to
// line up with the entries.
StatusOr<std::vector<MinuteCounts>> Listings::sendsPerMinute(absl::Time from, int minutes) {
  const absl::Time to = from + absl::Minutes(minutes);
  StatusOr<SqlResult> sent = db_.query(
      "SELECT DATE_FORMAT(sent_at, '%Y-%m-%d %H:%i:00'), COUNT(*) FROM sms_messages "
      "WHERE sent_at >= ? AND sent_at < ? AND direction = 'outbound' GROUP BY 1",
      {from, to});
  if (!sent.ok()) return sent.status();
  static const std::string* failedSql = new std::string(absl::StrCat(
      "SELECT DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:00'), COUNT(*) FROM sms_delivery_events "
      "WHERE created_at >= ? AND created_at < ? AND status IN (",
      std::string(kDeliveryErrorSql), ") GROUP BY 1"));
  StatusOr<SqlResult> failed = db_.query(*failedSql, {from, to});
  if (!failed.ok()) return failed.status();
  // A negative `minutes` gives an empty vector here, where a direct cast to size_t would ask for a
  // huge one.
  std::vector<MinuteCounts> out(static_cast<size_t>(std::max(minutes, 0)));
  // Entries are laid out up front because GROUP BY returns no row for a minute without sends or
  // failures.
  for (size_t i = 0; i < out.size(); ++i) out[i].minute = from + absl::Minutes(i);
  // Rows outside the range (clock edges) are left out.
  auto add = [&](const SqlResult& rows, int64_t MinuteCounts::*field) {
    for (const SqlRow& row : rows.rows) {
      std::optional<absl::Time> minute = row.time(0);
      if (!minute) continue;
      // With `from` at 12:00, a bucket of 12:03 is 180 seconds on and lands in out[3]. The sign is
      // tested on the seconds because -30 / 60 is 0 and would fall into the first entry.
      const int64_t seconds = absl::ToInt64Seconds(*minute - from);
      if (seconds < 0 || static_cast<size_t>(seconds / 60) >= out.size()) continue;
      out[seconds / 60].*field += row.i64(1);
    }
  };
  add(*sent, &MinuteCounts::sent);
  add(*failed, &MinuteCounts::failed);
  return out;
}

// Each branch gives the age of the earliest item in one status, and the outer MAX takes the
// largest. Ages of 5 s and -30 s, the latter not due for another 30 s, give 5 s.
StatusOr<absl::Duration> Listings::oldestDueAge() {
  // One MIN per claimable status: each reads one end of the index on
  // (status, next_attempt_at), whatever the backlog.
  static const std::string* sql = [] {
    std::string branches;
    for (std::string_view status : kClaimableStatuses) {
      if (!branches.empty()) branches += " UNION ALL ";
      absl::StrAppend(&branches,
                      "SELECT TIMESTAMPDIFF(MICROSECOND, MIN(next_attempt_at), UTC_TIMESTAMP(6)) "
                      "AS due FROM sms_queue WHERE status = '",
                      std::string(status), "'");
    }
    // MySQL requires an alias on a derived table, hence the `d`.
    return new std::string(absl::StrCat("SELECT MAX(due) FROM (", branches, ") d"));
  }();
  StatusOr<SqlResult> rows = db_.query(*sql);
  if (!rows.ok()) return rows.status();
  // MIN over no rows is NULL and MAX skips NULLs, so NULL here means that no branch found a
  // next_attempt_at.
  if (rows->rows.empty() || rows->rows[0].isNull(0)) return absl::ZeroDuration();
  // A negative age means that the earliest item still lies in the future, so nothing is due yet.
  return std::max(absl::ZeroDuration(), absl::Microseconds(rows->rows[0].i64(0)));
}

}  // namespace lw
