#include "absl/time/clock.h"
#include "consent/consent_store.h"
#include "core/app.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {

bool isConsentFinalizingQueueStatus(std::string_view status) {
  return isConsentFinalizing(toLower(trimSpace(status)));
}

bool App::hasPendingConsentFinalization(const std::string& phone, const std::string& status,
                                        const std::string& excludeQueueId) {
  std::string sql =
      "SELECT 1 FROM sms_queue WHERE phone_to = ? AND consent_finalize_status = ? "
      "AND consent_finalized_at IS NULL AND status NOT IN (" +
      std::string(kConsentFinalizingSql) + ")";
  SqlParams params = {phone, status};
  if (!excludeQueueId.empty()) {
    sql += " AND id <> ?";
    params.push_back(excludeQueueId);
  }
  sql += " LIMIT 1";
  // A failed lookup must not block sending.
  StatusOr<SqlResult> res = db().query(sql, params);
  return res.ok() && !res->rows.empty();
}

namespace {

// Builds the finalization audit: the queue id and terminal status, then every
// key of the stored request metadata (which wins on a clash).
Json finalizationAudit(const std::string& queueId, const std::string& terminalStatus,
                       const std::string& metadata) {
  Json audit = Json::object();
  audit["queue_id"] = queueId;
  audit["terminal_status"] = terminalStatus;
  if (metadata.empty()) return audit;
  StatusOr<Json> decoded = decodeJson(metadata);
  if (!decoded.ok() || !decoded->is_object()) return audit;
  for (auto& [key, value] : decoded->items()) audit[key] = value;
  return audit;
}

}  // namespace

void App::finalizePendingConsentForQueue(const std::string& queueId,
                                         const std::string& terminalStatus) {
  if (!isConsentFinalizingQueueStatus(terminalStatus)) return;

  // Claim the change first with a conditional stamp: of two terminal events
  // racing for one item exactly one wins, so the consent is written and
  // audited once. The stamp is undone when the write fails, leaving the
  // change pending for a later event.
  const absl::Time stamp = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
  StatusOr<uint64_t> claimed = db().exec(
      "UPDATE sms_queue SET consent_finalized_at = ? WHERE id = ? "
      "AND consent_finalize_status IS NOT NULL AND consent_finalized_at IS NULL",
      {stamp, queueId});
  if (!claimed.ok()) {
    logf("finalize pending consent for queue %s: %s", queueId, errorText(claimed.status()));
    return;
  }
  if (*claimed == 0) return;  // nothing pending, or another event has it
  auto release = [&] {
    (void)db().exec(
        "UPDATE sms_queue SET consent_finalized_at = NULL WHERE id = ? "
        "AND consent_finalized_at = ?",
        {queueId, stamp});
  };

  StatusOr<SqlResult> res = db().query(
      "SELECT phone_to, consent_finalize_status, COALESCE(consent_finalize_source, '') AS "
      "source, CAST(consent_finalize_metadata AS CHAR) AS metadata FROM sms_queue WHERE id = ?",
      {queueId});
  if (!res.ok() || res->rows.empty()) {
    release();
    logf("finalize pending consent for queue %s: %s", queueId,
         res.ok() ? std::string("queue item disappeared") : errorText(res.status()));
    return;
  }
  const SqlRow& row = res->rows[0];
  const Json audit = finalizationAudit(queueId, terminalStatus, row.str("metadata"));
  std::string source = row.str("source");
  if (source.empty()) source = "sms_queue_finalizer";

  Status written = setConsent(
      row.str("phone_to"), row.str("consent_finalize_status"), source,
      stringAny(audit.value("user_ref", Json())), stringAny(audit.value("account_ref", Json())),
      stringAny(audit.value("tenant_ref", Json())),
      stringAny(audit.value("consent_text_version", Json())),
      stringAny(audit.value("consent_text", Json())), audit);
  if (!written.ok()) {
    release();
    logf("set finalized consent for queue %s: %s", queueId, errorText(written));
    return;
  }
  logQueueAction(queueId, "finalize_consent", "lark-wire",
                 "consent finalized after queue terminal state", "", terminalStatus, audit);
}

}  // namespace lw
