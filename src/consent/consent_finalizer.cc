#include "consent/consent_finalizer.h"

#include "absl/time/clock.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

// The finalization audit: the queue id and terminal status, then every key
// of the stored request metadata (which wins on a clash).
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

std::string auditString(const Json& audit, const char* key) {
  return stringAny(audit.value(key, Json()));
}

}  // namespace

bool isConsentFinalizingQueueStatus(std::string_view status) {
  return isConsentFinalizing(toLower(trimSpace(status)));
}

bool ConsentFinalizer::hasPending(const std::string& phone, const std::string& status,
                                  const std::string& excludeQueueId) {
  return queue_.hasPendingConsentChange(phone, status, excludeQueueId);
}

void ConsentFinalizer::finalize(const std::string& queueId, const std::string& terminalStatus) {
  if (!isConsentFinalizingQueueStatus(terminalStatus)) return;

  // The change is claimed first with a conditional stamp: of two terminal
  // events racing for one item exactly one wins, so the consent is written
  // and audited once. The stamp is undone when the write fails, leaving the
  // change pending for a later event.
  const absl::Time stamp = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
  StatusOr<std::optional<PendingConsentChange>> claimed = queue_.claimConsentChange(queueId, stamp);
  if (!claimed.ok()) {
    logf("finalize pending consent for queue %s: %s", queueId, errorText(claimed.status()));
    return;
  }
  if (!claimed->has_value()) return;  // nothing pending, or another event has it
  const PendingConsentChange& change = **claimed;
  const Json audit = finalizationAudit(queueId, terminalStatus, change.metadata);

  Status written =
      consent_.set({.phone = change.phone,
                    .status = change.status,
                    .source = change.source.empty() ? "sms_queue_finalizer" : change.source,
                    .userRef = auditString(audit, "user_ref"),
                    .accountRef = auditString(audit, "account_ref"),
                    .tenantRef = auditString(audit, "tenant_ref"),
                    .textVersion = auditString(audit, "consent_text_version"),
                    .text = auditString(audit, "consent_text"),
                    .audit = audit});
  if (!written.ok()) {
    (void)queue_.releaseConsentChange(queueId, stamp);
    logf("set finalized consent for queue %s: %s", queueId, errorText(written));
    return;
  }
  audit_.log({.queueId = queueId,
              .action = "finalize_consent",
              .performedBy = "lark-wire",
              .reason = "consent finalized after queue terminal state",
              .after = terminalStatus,
              .metadata = audit});
}

}  // namespace lw
