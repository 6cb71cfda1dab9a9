// The per-application claim the worker's fair turns use
// (worker/fair_turns.h): which applications have something due, and the
// claim limited to one of them. Kept apart from the claim itself, which it
// only narrows.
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

StatusOr<DueApps> QueueStore::appsWithDueItems() {
  // The candidates are the known applications and "" (the administrator);
  // each EXISTS is one probe of kAppClaimOrderIndex per status. The "" is
  // given the table's collation, whatever the connection's, so the UNION
  // can join the two.
  static const std::string* sql = [] {
    auto due = [](std::string_view priority) {
      return absl::StrCat(
          "EXISTS (SELECT 1 FROM sms_queue q FORCE INDEX (", kAppClaimOrderIndex,
          ") WHERE q.app_id = a.app_id AND q.status IN (", std::string(kClaimableSql), ")",
          priority.empty() ? "" : absl::StrCat(" AND q.priority = '", std::string(priority), "'"),
          " AND q.next_attempt_at <= UTC_TIMESTAMP(6))");
    };
    return new std::string(absl::StrCat(
        "SELECT a.app_id, ", due(kPriorityHigh), " AS high FROM (SELECT CAST('' AS CHAR(36) "
        "CHARACTER SET utf8mb4) COLLATE utf8mb4_unicode_ci AS app_id UNION ALL "
        "SELECT id FROM sms_applications) a WHERE ",
        due(""), " ORDER BY 1"));
  }();
  StatusOr<SqlResult> rows = db_.query(*sql);
  if (!rows.ok()) return rows.status();
  DueApps due;
  for (const SqlRow& r : rows->rows) {
    due.any.push_back(r.str(0));
    if (r.i64(1) != 0) due.high.push_back(r.str(0));
  }
  return due;
}

}  // namespace lw
