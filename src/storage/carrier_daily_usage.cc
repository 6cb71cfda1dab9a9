#include "storage/carrier_daily_usage.h"

#include <string>

namespace lw {
namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS sms_carrier_daily_usage (\n"
    "  usage_day DATE NOT NULL,\n"
    "  carrier_usage_kind ENUM('known_tmobile','unknown_carrier','other_carrier') NOT NULL,\n"
    "  event_type VARCHAR(64) NOT NULL,\n"
    "  segments BIGINT NOT NULL DEFAULT 0,\n"
    "  events BIGINT NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (usage_day, carrier_usage_kind, event_type)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// The day's sums from its events. Under REPEATABLE READ the SELECT part
// share-locks the day's event rows and the gap after them (next-key locks),
// so an event being added meanwhile either committed first (and is summed
// here; its own increment is overwritten by a sum that includes it) or waits
// for this transaction (and adds its increment after it). Parameter: the day.
constexpr char kSumEventsSql[] =
    "INSERT INTO sms_carrier_daily_usage (usage_day, carrier_usage_kind, event_type, segments, "
    "events) SELECT pacific_day, carrier_usage_kind, event_type, SUM(segments), COUNT(*) "
    "FROM sms_tmobile_usage_events WHERE pacific_day = ? "
    "GROUP BY pacific_day, carrier_usage_kind, event_type "
    "ON DUPLICATE KEY UPDATE segments = VALUES(segments), events = VALUES(events)";

// Sums whose events are gone (deleted by hand, say to lift the day's cap)
// go back to zero. Parameters: the day, twice.
constexpr char kZeroOrphanSumsSql[] =
    "UPDATE sms_carrier_daily_usage SET segments = 0, events = 0 WHERE usage_day = ? "
    "AND (carrier_usage_kind, event_type) NOT IN (SELECT carrier_usage_kind, event_type "
    "FROM sms_tmobile_usage_events WHERE pacific_day = ?)";

constexpr int kAttempts = 5;

Status wrapped(const Status& s) {
  return Status(s.code(), "ensure carrier daily usage: " + std::string(s.message()));
}

Status recountDay(Conn& c, std::string_view day) {
  // The locking argument above holds only under REPEATABLE READ, whatever
  // the server's default; this applies to the next transaction alone.
  if (Status s = c.execText("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !s.ok()) return s;
  if (Status s = c.begin(); !s.ok()) return s;
  const std::string d(day);
  Status s = c.exec(kSumEventsSql, {d}).status();
  if (s.ok()) s = c.exec(kZeroOrphanSumsSql, {d, d}).status();
  if (s.ok()) s = c.commit();
  if (!s.ok()) (void)c.rollback();
  return s;
}

}  // namespace

Status ensureCarrierDailyUsage(Pool& db, std::string_view day) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  if (Status s = (*conn)->execText(kCreateTable); !s.ok()) return wrapped(s);
  if (day.empty()) return absl::OkStatus();
  Status last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = recountDay(**conn, day);
    const unsigned code = sqlErrno(last);
    // Two instances starting together can deadlock on the sums; one retries.
    if (last.ok() || (code != 1213 && code != 1205)) break;
  }
  return last.ok() ? last : wrapped(last);
}

}  // namespace lw
