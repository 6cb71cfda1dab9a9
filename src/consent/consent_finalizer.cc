/*
 * Applies the consent change waiting on a queue item, or records why it was passed over, inside
 * one transaction on the number's row. The entry points differ in who owns that transaction:
 * finalize and finalizeSentWithoutCallbacks let the queue store open it and mirror afterwards,
 * while finalizeIn and finalizeEach work in the caller's, who must call mirror after the commit.
 * All of them end in settle, which locks the number, compares its last change with the one noted
 * at queueing, then writes. The written vector carries the stored changes from settle to mirror.
 */
#include "consent/consent_finalizer.h"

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
  // Metadata that is empty, undecodable or not an object is dropped without an error, so a bad
  // value can't keep the change from being settled; the audit then holds just the two keys above.
  if (metadata.empty()) return audit;
  StatusOr<Json> decoded = decodeJson(metadata);
  if (!decoded.ok() || !decoded->is_object()) return audit;
  for (auto& [key, value] : decoded->items()) audit[key] = value;
  return audit;
}

std::string auditString(const Json& audit, const char* key) {
  return stringAny(audit.value(key, Json()));
}

// Whether a consent write was stored after the change was queued: that
// write knew nothing of the change and is newer, so it stands. Items
// record the number's last change as read inside the transaction that
// queued them; items queued by older versions only have their queue time.
bool writtenSinceQueued(const PendingConsentChange& change,
                        const std::optional<absl::Time>& lastChange) {
  // Both sides are optional, and two empty ones are equal: a number with no row then and none now
  // gets the change. No row at queueing but one now counts as a newer write, and so does any
  // differing time.
  if (change.basisRead) return lastChange != change.basis;
  // A tie goes to the stored write: queued at 10:00:00 and changed at 10:00:00 gives true. A
  // number without a row gives false, so the change applies.
  return lastChange.has_value() && *lastChange >= change.queuedAt;
}

// Setting a savepoint under a name already in use replaces the old one, so finalizeEach can repeat
// this for each id without releasing it.
constexpr char kSettleSavepoint[] = "SAVEPOINT lw_settle_consent";
constexpr char kUndoSettle[] = "ROLLBACK TO SAVEPOINT lw_settle_consent";

}  // namespace

bool isConsentFinalizingQueueStatus(std::string_view status) {
  return isConsentFinalizing(toLower(trimSpace(status)));
}

// Statuses that don't finalize return before the database is touched, so callers may pass each
// status they see.
void ConsentFinalizer::finalize(const std::string& queueId, const std::string& terminalStatus) {
  if (!isConsentFinalizingQueueStatus(terminalStatus)) return;
  settleAndLog(queueId, terminalStatus);
}

// Goes around the status test on purpose, since "sent" is passed here as the end of the item
// whether or not that test accepts it.
void ConsentFinalizer::finalizeSentWithoutCallbacks(const std::string& queueId) {
  settleAndLog(queueId, std::string(kQueueSent));
}

void ConsentFinalizer::settleAndLog(const std::string& queueId, const std::string& terminalStatus) {
  // Both variables live outside the lambda because the transaction may run it more than once; what
  // they hold afterwards comes from the last run.
  std::vector<ConsentWrite> written;
  bool writeFailed = false;
  StatusOr<bool> settled = queue_.settleConsentChange(
      queueId, [&](Conn& c, const PendingConsentChange& change) -> Status {
        written.clear();  // a transaction retried after a deadlock starts over
        writeFailed = false;
        return settle(c, queueId, change, terminalStatus, &written, &writeFailed);
      });
  if (!settled.ok()) {
    const std::string why = logSafe(errorText(settled.status()));
    if (writeFailed) {
      logf("set finalized consent for queue %s: %s", queueId, why);
    } else {
      logf("finalize pending consent for queue %s: %s", queueId, why);
    }
    return;
  }
  // Reached only after the transaction succeeded, so metrics and logs never report a consent write
  // that was rolled back.
  mirror(written);
}

// Appends to written without clearing it, since it may hold entries from earlier items. After an
// error it can still contain this item's entry, so the caller must drop that or skip mirror.
Status ConsentFinalizer::finalizeIn(Conn& c, const std::string& queueId,
                                    const std::string& terminalStatus,
                                    std::vector<ConsentWrite>* written) {
  bool writeFailed = false;
  StatusOr<bool> settled = queue_.settleConsentChange(
      c, queueId, [&](Conn& conn, const PendingConsentChange& change) -> Status {
        return settle(conn, queueId, change, terminalStatus, written, &writeFailed);
      });
  // Just the failed consent write is logged here, under its own wording; other errors reach the
  // caller through the returned status alone.
  if (!settled.ok() && writeFailed) {
    logf("set finalized consent for queue %s: %s", queueId, logSafe(errorText(settled.status())));
  }
  return settled.status();
}

StatusOr<std::vector<std::string>> ConsentFinalizer::finalizeEach(
    Conn& c, const std::vector<std::string>& queueIds, const std::string& terminalStatus,
    std::vector<ConsentWrite>* written) {
  std::vector<std::string> unsettled;
  for (const std::string& id : queueIds) {
    if (Status s = c.execText(kSettleSavepoint); !s.ok()) return s;
    // Remembers where this item's entries start. If written holds 2 and settle adds a third before
    // its audit row fails, the resize below brings it back to 2, matching the rows the savepoint
    // undid.
    const size_t before = written->size();
    Status s = finalizeIn(c, id, terminalStatus, written);
    if (s.ok()) continue;
    // A deadlock or a lost connection has ended the whole transaction, and
    // the savepoint with it: then the caller's transaction fails (and is
    // retried). Otherwise only this item's writes are undone.
    if (Status undo = c.execText(kUndoSettle); !undo.ok()) return s;
    written->resize(before);
    logf("finalize pending consent for queue %s: %s", id, logSafe(errorText(s)));
    unsettled.push_back(id);
  }
  // An OK result can still carry failed ids, so callers have to look at the list as well as the
  // status.
  return unsettled;
}

void ConsentFinalizer::mirror(const std::vector<ConsentWrite>& written) {
  for (const ConsentWrite& w : written) consent_.committed(w);
}

Status ConsentFinalizer::settle(Conn& c, const std::string& queueId,
                                const PendingConsentChange& change,
                                const std::string& terminalStatus,
                                std::vector<ConsentWrite>* written, bool* writeFailed) {
  Json audit = finalizationAudit(queueId, terminalStatus, change.metadata);
  // The lock comes before the comparison and is held to the end of the transaction, so no other
  // writer can slip in between the decision and the write.
  StatusOr<std::optional<absl::Time>> lastChange = consent_.lockLastChange(c, change.phone);
  if (!lastChange.ok()) return lastChange.status();

  if (writtenSinceQueued(change, *lastChange)) {
    Json metadata = audit;
    if (lastChange->has_value()) metadata["consent_changed_at"] = formatTime(**lastChange);
    // Nothing is added to written on this path, so a skipped change leaves an audit row but is not
    // mirrored as a consent update.
    return audit_.log(c, {.queueId = queueId,
                          .action = "finalize_consent_skipped",
                          .performedBy = "lark-wire",
                          .reason = "consent changed after the item was queued",
                          .after = terminalStatus,
                          .metadata = metadata});
  }

  // plainWrite makes an "in" change lift the manual lock, while an "out" change leaves the stored
  // lock as it is.
  const ConsentWrite w = ConsentStore::plainWrite(
      {.phone = change.phone,
       .status = change.status,
       .source = change.source.empty() ? "sms_queue_finalizer" : change.source,
       .userRef = auditString(audit, "user_ref"),
       .accountRef = auditString(audit, "account_ref"),
       .tenantRef = auditString(audit, "tenant_ref"),
       .textVersion = auditString(audit, "consent_text_version"),
       .text = auditString(audit, "consent_text"),
       .audit = audit});
  if (Status s = consent_.write(c, w); !s.ok()) {
    *writeFailed = true;
    return s;
  }
  // Comes before the audit row, which can still fail; the callers above then discard the entry or
  // never mirror it.
  written->push_back(w);
  return audit_.log(c, {.queueId = queueId,
                        .action = "finalize_consent",
                        .performedBy = "lark-wire",
                        .reason = "consent finalized after queue terminal state",
                        .after = terminalStatus,
                        .metadata = audit});
}

}  // namespace lw
