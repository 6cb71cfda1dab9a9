/*
 * Usage is counted per Pacific day, and a send is weighed against the daily cap by adding the
 * segments already sent, those held by sends in flight, and its own. wouldExceedCap only answers
 * that question, while holdForSend asks it under a row lock and stores the hold. Later sentUsageIn
 * or recordEvent writes the event and its day's sums through recordEventIn, which applies the
 * rules on what is counted. The remaining methods read: a report for the day, and the newest
 * carrier stored for one or many numbers.
 */
#include "carrier/carrier_usage.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

#include "carrier/tmobile_cap.h"
#include "storage/applications_store.h"
#include "storage/carrier_daily_usage.h"

namespace lw {
namespace {

constexpr char kUsageBasis[] =
    "known T-Mobile/Sprint/MetroPCS carrier usage is counted against the cap; unknown-carrier "
    "usage is tracked separately";

// The four figures of the report from the day's sums (at most nine rows).
// Parameter: the day.
constexpr char kUsageSql[] =
    "SELECT "
    "COALESCE(SUM(CASE WHEN carrier_usage_kind = 'known_tmobile' AND event_type = 'sent' "
    "THEN segments ELSE 0 END), 0) AS used, "
    "COALESCE(SUM(CASE WHEN carrier_usage_kind = 'unknown_carrier' AND event_type = 'sent' "
    "THEN segments ELSE 0 END), 0) AS unknown_used, "
    "COALESCE(SUM(CASE WHEN event_type = 'cap_blocked' THEN events ELSE 0 END), 0) AS blocked, "
    "COALESCE(SUM(CASE WHEN event_type = 'twilio_cap_error' THEN events ELSE 0 END), 0) "
    "AS cap_errors FROM sms_carrier_daily_usage WHERE usage_day = ?";

// The ten placeholders follow the order in which recordEventIn binds its values. The server sets
// the creation time in UTC, while the Pacific day is bound, so the two dates can differ.
constexpr char kInsertEventSql[] =
    "INSERT INTO sms_tmobile_usage_events (message_id, queue_id, phone_to, carrier, "
    "carrier_usage_kind, segments, event_type, twilio_error_code, twilio_error_message, "
    "pacific_day, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))";

}  // namespace

StatusOr<Json> CarrierUsage::usage() {
  StatusOr<PacificDay> today = pacificDayAndReset();
  if (!today.ok()) return today.status();
  StatusOr<SqlResult> res = db_.query(kUsageSql, {today->day});
  if (!res.ok()) return res.status();
  // Sums without GROUP BY return one row even on a day with no usage, and COALESCE turns their
  // nulls into 0, so row 0 exists.
  const SqlRow& row = res->rows.at(0);
  const int64_t used = row.i64("used");
  const int64_t cap = dailyCap_;
  double percent = 0;
  // A cap below 1 is off and would make the division meaningless, so the percentage stays 0. With
  // a cap of 200, 150 used gives 75, while 250 used gives 100 and 0 remaining.
  if (cap >= 1) {
    percent = std::min(100.0, static_cast<double>(used) / static_cast<double>(cap) * 100);
  }
  return Json{
      {"current_tmobile_used_segments", used},
      {"configured_tmobile_daily_segment_cap", cap},
      {"remaining_tmobile_segments", std::max<int64_t>(cap - used, 0)},
      {"percent_used", percent},
      {"reset_time_pacific", formatPacific(today->reset)},
      {"blocked_messages", row.i64("blocked")},
      {"twilio_daily_cap_rate_limit_errors", row.i64("cap_errors")},
      {"unknown_carrier_used_segments", row.i64("unknown_used")},
      {"usage_basis", kUsageBasis},
      {"by_application", byApplication(today->day, cap)},
  };
}

Json CarrierUsage::byApplication(const std::string& day, int64_t cap) {
  // The cap stays global; this only says who used it. Unreadable: empty.
  StatusOr<std::vector<AppSegments>> used = ApplicationsStore::tmobileSegmentsByApp(db_, day);
  Json out = Json::array();
  if (!used.ok()) return out;
  // An empty application id is reported as null for both id and name. Unlike `percent_used`, the
  // share is not limited to 100: 250 segments against a cap of 200 show as 125.
  for (const AppSegments& a : *used) {
    out.push_back(Json{{"application_id", a.appId.empty() ? Json() : Json(a.appId)},
                       {"application", a.appId.empty() ? Json() : Json(a.appName)},
                       {"tmobile_used_segments", a.segments},
                       {"percent_of_cap", cap >= 1 ? static_cast<double>(a.segments) /
                                                         static_cast<double>(cap) * 100
                                                   : 0.0}});
  }
  return out;
}

StatusOr<bool> CarrierUsage::wouldExceedCap(int64_t segments) {
  // Tested here as well as in the overload below, so that no connection is taken from the pool
  // when the cap is off.
  if (dailyCap_ < 1) return false;
  StatusOr<PooledConn> conn = db_.acquire();
  if (!conn.ok()) return conn.status();
  return wouldExceedCap(**conn, segments);
}

// Takes no lock, so the answer can be out of date by the time the send is posted; holdForSend
// makes the binding check.
StatusOr<bool> CarrierUsage::wouldExceedCap(Conn& c, int64_t segments, absl::Time sendAt) {
  if (dailyCap_ < 1) return false;
  StatusOr<PacificDay> today = pacificDayAndReset(sendAt);
  if (!today.ok()) return today.status();
  StatusOr<SqlResult> res = c.query(
      kCarrierDailySegmentsSql,
      {today->day, std::string(kKnownTMobile), std::string(kUsageEventSent)});
  if (!res.ok()) return res.status();
  const int64_t used = res->rows.empty() ? 0 : res->rows[0].i64(size_t{0});
  StatusOr<int64_t> held = queue_.capHeldOn(c, today->day);
  if (!held.ok()) return held.status();
  // Reaching the cap exactly is allowed. With a cap of 100, 90 used and 6 held, 4 more segments
  // fit and 5 do not; a count of 0 is taken as 1.
  return used + *held + std::max<int64_t>(segments, 1) > dailyCap_;
}

// Must run inside a transaction, because the row lock lasts only until that transaction ends.
// Other holders for the same day wait here meanwhile.
StatusOr<int64_t> CarrierUsage::lockSentToday(Conn& c, const std::string& day) {
  // An existing row to lock, so that two holders cannot both pass on the
  // gap where it would be.
  StatusOr<uint64_t> made = c.exec(
      "INSERT INTO sms_carrier_daily_usage (usage_day, carrier_usage_kind, event_type, "
      "segments, events) VALUES (?, ?, ?, 0, 0) ON DUPLICATE KEY UPDATE segments = segments",
      {day, std::string(kKnownTMobile), std::string(kUsageEventSent)});
  if (!made.ok()) return made.status();
  StatusOr<SqlResult> res = c.query(
      std::string(kCarrierDailySegmentsSql) + " FOR UPDATE",
      {day, std::string(kKnownTMobile), std::string(kUsageEventSent)});
  if (!res.ok()) return res.status();
  return res->rows.empty() ? 0 : res->rows[0].i64(size_t{0});
}

StatusOr<CapHoldResult> CarrierUsage::holdForSend(QueueItem& item) {
  // A kind stored on the item wins over one derived from its carrier.
  const std::string kind =
      item.carrierUsageKind.empty() ? carrierUsageKind(item.carrier) : item.carrierUsageKind;
  if (dailyCap_ < 1 || kind != kKnownTMobile) return CapHoldResult::kNotCounted;
  // An item that already has a hold keeps it, so a repeated call does not count its segments
  // twice.
  if (item.capHold.held()) return CapHoldResult::kHeld;
  StatusOr<PacificDay> today = pacificDayAndReset();
  if (!today.ok()) return today.status();
  const CapHold hold{.day = today->day, .segments = std::max<int64_t>(item.estimatedSegments, 1)};
  CapHoldResult result = CapHoldResult::kExceeded;
  Status s = db_.withTx([&](Conn& c) -> Status {
    // Reset at the start of the body, so a run of it cannot inherit the result of an earlier one.
    result = CapHoldResult::kExceeded;
    // First statement of the transaction: the held segments read below
    // are read after this lock is ours.
    StatusOr<int64_t> used = lockSentToday(c, hold.day);
    if (!used.ok()) return used.status();
    StatusOr<int64_t> held = queue_.capHeldOn(c, hold.day);
    if (!held.ok()) return held.status();
    // Passing the cap is an answer and not an error: the body returns OK with `result` still
    // kExceeded and stores no hold.
    if (*used + *held + hold.segments > dailyCap_) return absl::OkStatus();
    StatusOr<bool> stored = queue_.holdCap(c, item, hold);
    if (!stored.ok()) return stored.status();
    result = *stored ? CapHoldResult::kHeld : CapHoldResult::kMovedOn;
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  // Set only after the transaction has succeeded, so a failed one leaves the item without a hold
  // that the database does not have.
  if (result == CapHoldResult::kHeld) item.capHold = hold;
  return result;
}

// A send held just before Pacific midnight and recorded after it counts on the day of its hold, so
// the segments move from held to sent within one day's total.
Status CarrierUsage::sentUsageIn(Conn& c, const QueueItem& item, int64_t segments,
                                 const CapHold& released) {
  return recordEventIn(c, usageSubjectOf(item), kUsageEventSent, segments, "", "",
                       released.held() ? released.day : "");
}

UsageSubject usageSubjectOf(const QueueItem& item) {
  return UsageSubject{.queueId = item.id,
                      .messageId = item.messageId,
                      .to = item.to,
                      .carrier = item.carrier,
                      .carrierUsageKind = item.carrierUsageKind,
                      .estimatedSegments = item.estimatedSegments};
}

Status CarrierUsage::recordEventIn(Conn& c, const UsageSubject& item, const std::string& eventType,
                                   int64_t segments, const std::string& code,
                                   const std::string& message, std::string day) {
  // A count below 1 falls back to the estimate, and an estimate below 1 to one segment: 0 with an
  // estimate of 3 records 3.
  if (segments < 1) segments = std::max<int64_t>(item.estimatedSegments, 1);
  const std::string kind =
      item.carrierUsageKind.empty() ? carrierUsageKind(item.carrier) : item.carrierUsageKind;
  // Only "sent" events of other carriers are skipped; their other event types are still recorded.
  if (kind == kOtherCarrier && eventType == kUsageEventSent) return absl::OkStatus();
  if (day.empty()) {
    StatusOr<PacificDay> today = pacificDayAndReset();
    if (!today.ok()) return today.status();
    day = today->day;
  }
  Status event = c.exec(kInsertEventSql, {item.messageId, item.queueId, item.to,
                                          nullIfEmpty(item.carrier), kind, segments, eventType,
                                          nullIfEmpty(code), nullIfEmpty(message), day})
                     .status();
  // Either error is returned so that the caller's transaction can fail as a whole, keeping the
  // event row and the day's sums in step.
  if (!event.ok()) return event;
  return c.exec(kAddCarrierDailyUsageSql, {day, kind, eventType, segments}).status();
}

// Opens its own transaction, so it suits callers that have none; inside a send's record
// sentUsageIn is used instead.
void CarrierUsage::recordEvent(const UsageSubject& item, const std::string& eventType,
                               int64_t segments, const std::string& code,
                               const std::string& message) {
  Status recorded = db_.withTx([&](Conn& c) {
    return recordEventIn(c, item, eventType, segments, code, message, "");
  });
  if (!recorded.ok()) {
    failureLog_.log(absl::StrFormat("record T-Mobile usage event %s for queue %s: %s", eventType,
                                    item.queueId, logSafe(errorText(recorded))));
  }
}

std::string CarrierUsage::lastKnownCarrier(const std::string& phone) {
  StatusOr<SqlResult> res = db_.query(kLastKnownCarrierSql, {phone, phone});
  // A failed read looks the same to the caller as a number with no carrier stored.
  if (!res.ok() || res->rows.empty()) return "";
  return res->rows[0].str(0);
}

absl::flat_hash_map<std::string, std::string> CarrierUsage::lastKnownCarriers(
    const std::vector<std::string>& phones) {
  // Every row naming a carrier for the numbers, in each direction: range
  // reads of the indexes lastKnownCarrier reads, kMaxInListValues numbers
  // a read. (Joined by UNION, or given longer lists, the server read the
  // indexes whole.) The newest row of each number wins.
  absl::flat_hash_map<std::string, std::string> carriers;
  absl::flat_hash_map<std::string, std::string> newestAt;
  for (size_t from = 0; from < phones.size(); from += kMaxInListValues) {
    // If the limit were 100, 250 numbers would be read in slices of 100, 100 and 50, each slice
    // once per direction.
    const size_t n = std::min(kMaxInListValues, phones.size() - from);
    const SqlParams params(phones.begin() + from, phones.begin() + from + n);
    for (const char* column : {"phone_to", "phone_from"}) {
      // The column name is one of the two literals above and is joined into the text; the numbers
      // themselves are bound as parameters.
      StatusOr<SqlResult> res = db_.query(
          absl::StrCat("SELECT ", column, " AS phone, carrier, updated_at FROM sms_messages WHERE ",
                       column, " IN (", placeholders(n), ") AND carrier IS NOT NULL AND carrier <> ''"),
          params);
      // One failed read discards everything gathered so far: with a direction missing, an older
      // carrier could pass for the newest.
      if (!res.ok()) return {};
      for (const SqlRow& row : res->rows) {
        const std::string phone = row.str("phone");
        const std::string at = row.str("updated_at");  // DATETIME(6) text sorts by time
        // emplace keeps an existing entry, so `it` points at the newest time seen so far for the
        // number. Only a strictly later row replaces it; on equal times the row read first stays,
        // which favours `phone_to` over `phone_from`.
        auto [it, first] = newestAt.emplace(phone, at);
        if (!first && at <= it->second) continue;
        it->second = at;
        carriers[phone] = row.str("carrier");
      }
    }
  }
  return carriers;
}

}  // namespace lw
