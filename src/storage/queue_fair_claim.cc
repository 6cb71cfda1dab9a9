// The per-application claim the worker's fair turns use
// (worker/fair_turns.h): which applications have something due, and the
// claim limited to one of them. Kept apart from the claim itself, which it
// only narrows.
#include "storage/queue_fair_claim.h"

#include "absl/strings/str_cat.h"
#include "storage/application_tables.h"
#include "storage/queue_store.h"
#include "storage/schedule_columns.h"

namespace lw {

StatusOr<QueueItem> QueueStore::claimNextOf(const std::string& appId,
                                            const std::vector<std::string>& busyPhones) {
  if (busyPhones.size() > kMaxBusyPhones) {
    return makeError(ErrorKind::kInvalidInput, "too many numbers to leave out of a claim");
  }
  SqlParams params;
  for (size_t branch = 0; branch < kClaimBranches; ++branch) {
    params.push_back(appId);
    for (const std::string& phone : busyPhones) params.push_back(phone);
  }
  return claimWith(claimOfAppSql(busyPhones.size()), params);
}

namespace {

// The due time of one application's first item of one status and one
// priority: with all three fixed, kAppClaimOrderIndex holds that
// application's items of that kind in due order, so the probe reads one
// index entry, however long the backlog. (An EXISTS over both statuses or
// both priorities reads every entry of the application, and one in the
// WHERE clause the server turns into a join over all of them.)
std::string firstDueAt(std::string_view status, std::string_view priority) {
  return absl::StrCat("(SELECT q.next_attempt_at FROM sms_queue q FORCE INDEX (",
                      kAppClaimOrderIndex, ") WHERE q.app_id = a.app_id AND q.status = '",
                      std::string(status), "' AND q.priority = '", std::string(priority),
                      "' ORDER BY q.next_attempt_at LIMIT 1)");
}

// The earliest due time of the application's items of `priority`, or a
// time far ahead when it has none.
std::string firstDueAtOf(std::string_view priority) {
  std::string sql = "LEAST(";
  for (size_t i = 0; i < kClaimableStatuses.size(); ++i) {
    absl::StrAppend(&sql, i ? ", " : "", "COALESCE(", firstDueAt(kClaimableStatuses[i], priority),
                    ", CAST('9999-12-31' AS DATETIME(6)))");
  }
  return sql + ")";
}

}  // namespace

const std::string& appsWithDueItemsSql() {
  // The candidates are the known applications and "" (the administrator);
  // the "" is given the table's collation, whatever the connection's, so
  // the UNION can join the two.
  static const std::string* sql = new std::string(absl::StrCat(
      "SELECT a.app_id, ", firstDueAtOf(kPriorityHigh), " <= UTC_TIMESTAMP(6) AS high, ",
      firstDueAtOf(kPriorityNormal), " <= UTC_TIMESTAMP(6) AS normal FROM (SELECT CAST('' AS "
      "CHAR(36) CHARACTER SET utf8mb4) COLLATE utf8mb4_unicode_ci AS app_id UNION ALL "
      "SELECT id FROM sms_applications) a HAVING high OR normal ORDER BY 1"));
  return *sql;
}

StatusOr<DueApps> QueueStore::appsWithDueItems() {
  StatusOr<SqlResult> rows = db_.query(appsWithDueItemsSql());
  if (!rows.ok()) return rows.status();
  DueApps due;
  for (const SqlRow& r : rows->rows) {
    due.any.push_back(r.str(0));
    if (r.i64(1) != 0) due.high.push_back(r.str(0));
  }
  return due;
}

}  // namespace lw
