#include "carrier/carrier_usage.h"

#include <algorithm>

#include "carrier/tmobile_cap.h"

namespace lw {
namespace {

constexpr char kUsageBasis[] =
    "known T-Mobile/Sprint/MetroPCS carrier usage is counted against the cap; unknown-carrier "
    "usage is tracked separately";

}  // namespace

StatusOr<Json> CarrierUsage::usage() {
  StatusOr<PacificDay> today = pacificDayAndReset();
  if (!today.ok()) return today.status();
  StatusOr<SqlResult> res = db_.query(
      "SELECT "
      "COALESCE(SUM(CASE WHEN carrier_usage_kind = 'known_tmobile' AND event_type = 'sent' "
      "THEN segments ELSE 0 END), 0) AS used, "
      "COALESCE(SUM(CASE WHEN carrier_usage_kind = 'unknown_carrier' AND event_type = 'sent' "
      "THEN segments ELSE 0 END), 0) AS unknown_used, "
      "COALESCE(SUM(CASE WHEN event_type = 'cap_blocked' THEN 1 ELSE 0 END), 0) AS blocked, "
      "COALESCE(SUM(CASE WHEN event_type = 'twilio_cap_error' THEN 1 ELSE 0 END), 0) AS cap_errors "
      "FROM sms_tmobile_usage_events WHERE pacific_day = ?",
      {today->day});
  if (!res.ok()) return res.status();
  const SqlRow& row = res->rows.at(0);
  const int64_t used = row.i64("used");
  const int64_t cap = dailyCap_;
  double percent = 0;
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
  };
}

StatusOr<bool> CarrierUsage::wouldExceedCap(int64_t segments) {
  if (dailyCap_ < 1) return false;
  StatusOr<Json> report = usage();
  if (!report.ok()) return report.status();
  const int64_t used = (*report)["current_tmobile_used_segments"].get<int64_t>();
  return used + std::max<int64_t>(segments, 1) > dailyCap_;
}

void CarrierUsage::recordEvent(const QueueItem& item, const std::string& eventType,
                               int64_t segments, const std::string& code,
                               const std::string& message) {
  if (segments < 1) segments = std::max<int64_t>(item.estimatedSegments, 1);
  const std::string kind =
      item.carrierUsageKind.empty() ? carrierUsageKind(item.carrier) : item.carrierUsageKind;
  if (kind == kOtherCarrier && eventType == kUsageEventSent) return;
  StatusOr<PacificDay> today = pacificDayAndReset();
  if (!today.ok()) return;
  (void)db_.exec(
      "INSERT INTO sms_tmobile_usage_events (message_id, queue_id, phone_to, carrier, "
      "carrier_usage_kind, segments, event_type, twilio_error_code, twilio_error_message, "
      "pacific_day, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {item.messageId, item.id, item.to, nullIfEmpty(item.carrier), kind, segments, eventType,
       nullIfEmpty(code), nullIfEmpty(message), today->day});
}

std::string CarrierUsage::lastKnownCarrier(const std::string& phone) {
  StatusOr<SqlResult> res = db_.query(kLastKnownCarrierSql, {phone, phone});
  if (!res.ok() || res->rows.empty()) return "";
  return res->rows[0].str(0);
}

}  // namespace lw
