#include "storage/retention_rules.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "storage/queue_item.h"

namespace lw {
namespace {

// Queue statuses after which a send is over: nothing more is posted and
// no operator move is waiting (stuck is not among them).
inline constexpr StatusSet<7> kFinishedStatuses = {kQueueSent,     kQueueDelivered,
                                                   kQueueFailed,   kQueueBlocked,
                                                   kQueueCanceled, kQueueDeleted,
                                                   kQueueExpired};
inline constexpr std::string_view kFinishedSql = internal::SqlList<kFinishedStatuses>::value;

// A queue row `q` that keeps everything of its message: a send not yet
// over, or a deferred consent change not yet applied.
std::string stillOpen(const std::string& q) {
  return absl::StrCat("(", q, ".status NOT IN (", std::string(kFinishedSql), ") OR (", q,
                      ".consent_finalize_status IS NOT NULL AND ", q,
                      ".consent_finalized_at IS NULL))");
}

std::vector<RetentionRule> buildRules() {
  return {
      // Audit rows go first, then the messages (their queue rows go with
      // them by the foreign key's cascade).
      {"sms_queue_actions", "created_at",
       absl::StrCat("NOT EXISTS (SELECT 1 FROM sms_queue q WHERE q.id = "
                    "sms_queue_actions.queue_id AND ",
                    stillOpen("q"), ")")},
      {"sms_messages", "created_at",
       absl::StrCat("direction = 'outbound' AND NOT EXISTS (SELECT 1 FROM sms_queue q WHERE "
                    "q.message_id = sms_messages.id AND ",
                    stillOpen("q"), ")")},
      {"sms_messages", "created_at", "direction = 'inbound'"},
      {"sms_inbound_sids", "created_at", ""},
      // An event still to be posted stays, whatever its age.
      {"sms_callback_events", "created_at", "state <> 'pending'"},
      // A key whose answer is still promised stays, whatever its age.
      {"sms_idempotency_keys", "reserved_at", "expires_at < UTC_TIMESTAMP(6)"},
  };
}

}  // namespace

const std::vector<RetentionRule>& retentionRules() {
  static const auto* rules = new std::vector<RetentionRule>(buildRules());
  return *rules;
}

StatusOr<uint64_t> purgeBatch(Pool& db, const RetentionRule& rule, int64_t days,
                              int64_t batchRows) {
  std::string sql = absl::StrCat("DELETE FROM ", rule.table, " WHERE ", rule.ageColumn,
                                 " < UTC_TIMESTAMP(6) - INTERVAL ? DAY");
  if (!rule.alsoRequired.empty()) absl::StrAppend(&sql, " AND (", rule.alsoRequired, ")");
  absl::StrAppend(&sql, " LIMIT ?");
  return db.exec(sql, {days, batchRows});
}

}  // namespace lw
