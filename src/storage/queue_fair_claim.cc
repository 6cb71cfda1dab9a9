// The per-application claim the worker's fair turns use
// (worker/fair_turns.h): which applications have something due, and the
// claim limited to one of them. Kept apart from the claim itself, which it
// only narrows.
#include "absl/strings/str_cat.h"
#include "storage/queue_store.h"

namespace lw {

StatusOr<QueueItem> QueueStore::claimNextOf(const std::string& appId,
                                            const std::vector<std::string>& busyPhones) {
  if (busyPhones.size() > kMaxBusyPhones) {
    return makeError(ErrorKind::kInvalidInput, "too many numbers to leave out of a claim");
  }
  SqlParams params;
  for (int branch = 0; branch < static_cast<int>(kClaimableStatuses.size()); ++branch) {
    params.push_back(appId);
    for (const std::string& phone : busyPhones) params.push_back(phone);
  }
  return claimWith(claimOfAppSql(busyPhones.size()), params);
}

StatusOr<std::vector<std::string>> QueueStore::appsWithDueItems() {
  // The candidates are the known applications and "" (the administrator);
  // each EXISTS is one probe of idx_sms_queue_app_status_due.
  static const std::string* sql = new std::string(absl::StrCat(
      "SELECT a.app_id FROM (SELECT CAST('' AS CHAR(36)) AS app_id UNION ALL "
      "SELECT id FROM sms_applications) a WHERE EXISTS (SELECT 1 FROM sms_queue q "
      "WHERE q.app_id = a.app_id AND q.status IN (",
      std::string(kClaimableSql), ") AND q.next_attempt_at <= UTC_TIMESTAMP(6)) ORDER BY 1"));
  StatusOr<SqlResult> rows = db_.query(*sql);
  if (!rows.ok()) return rows.status();
  std::vector<std::string> apps;
  for (const SqlRow& r : rows->rows) apps.push_back(r.str(0));
  return apps;
}

}  // namespace lw
