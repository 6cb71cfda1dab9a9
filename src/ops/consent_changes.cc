/*
 * Applies a change of a number's consent together with its confirmation text, in one transaction.
 * Inside it, decideAndWrite compares the stored status under the row lock and chooses between
 * refusing, deferring and writing, and queueConfirmation hands the text to intake. The results
 * gather in a Done, which update acts on once the transaction has succeeded: it notifies the store
 * and intake, wakes the worker and reads the record back.
 */
#include "ops/consent_changes.h"

#include <utility>

#include "core/json.h"

namespace lw {
namespace {

constexpr char kOptOutConfirmation[] =
    "You have successfully been unsubscribed. You will not receive any more messages from "
    "this number. Reply START to resubscribe.";
constexpr char kOptInConfirmation[] =
    "You're now opted in to receive SMS updates from Brellix. Message frequency varies. Reply "
    "STOP to opt out or HELP for support.";

// The details a deferred opt-out carries to its settling, as stored on the
// confirmation's queue row.
Json deferredDetails(const ConsentUpdate& u) {
  // The status is fixed because decideAndWrite builds these details for an opt-out only.
  return Json{{"consent_status", "out"},
              {"source", u.source},
              {"user_ref", u.userRef},
              {"account_ref", u.accountRef},
              {"tenant_ref", u.tenantRef},
              {"consent_text_version", u.textVersion},
              {"consent_text", u.text},
              {"audit_metadata", u.audit},
              {"consent_finalize_status", "out"},
              {"consent_finalize_source", u.source},
              {"consent_finalize_behavior", "after_confirmation_terminal"}};
}

// appId, appName and sendConfirmation are left out: they concern the confirmation, not the stored
// consent.
ConsentWrite plainWriteOf(const ConsentUpdate& u) {
  return ConsentStore::plainWrite({.phone = u.phone,
                                   .status = u.status,
                                   .source = u.source,
                                   .userRef = u.userRef,
                                   .accountRef = u.accountRef,
                                   .tenantRef = u.tenantRef,
                                   .textVersion = u.textVersion,
                                   .text = u.text,
                                   .audit = u.audit});
}

}  // namespace

Json ConsentChanges::reread(const std::string& phone) {
  StatusOr<Json> record = consent_.record(phone);
  // update calls this after the commit, when the change already stands, so a failed read gives
  // null and not an error.
  return record.ok() ? *std::move(record) : Json();
}

Status ConsentChanges::queueConfirmation(Conn& c, const ConsentUpdate& u, const char* body,
                                         const char* source,
                                         std::optional<DeferredConsentChange> deferred,
                                         Json* queued) {
  // The details are copied, not moved, because `deferred` itself is passed on whole below.
  // requesting_app is then added to the metadata alone.
  Json metadata = deferred ? deferred->details
                           : Json{{"consent_status", u.status}, {"source", u.source}};
  if (!u.appName.empty()) metadata["requesting_app"] = u.appName;
  GateVerdict verdict;
  // Bypass skips the gate's consent and pending opt-out checks; the manual lock, the content
  // policy and the cap can still refuse the text.
  StatusOr<Json> answer = intake_.queueOutboundIn(c,
                                                  {.to = u.phone,
                                                   .body = body,
                                                   .source = source,
                                                   .bypassOptIn = true,
                                                   .maxAttempts = maxAttempts_,
                                                   .metadata = std::move(metadata),
                                                   .deferredConsent = std::move(deferred),
                                                   .appId = u.appId},
                                                  &verdict);
  if (answer.ok()) {
    *queued = *std::move(answer);
    return absl::OkStatus();
  }
  // Refused by the gate before anything was inserted: the change goes on
  // without its confirmation.
  if (!verdict.allowed() && verdict.refusal != Refusal::kLookupFailed) return absl::OkStatus();
  // A failed gate read or a failure past the gate ends here, and the error fails the whole
  // transaction, consent change included.
  return answer.status();
}

Status ConsentChanges::decideAndWrite(Conn& c, const ConsentUpdate& u, Done* done) {
  *done = Done();
  // The row lock first: every read below and the write see the latest
  // committed consent, and no other write commits before this one.
  StatusOr<std::optional<absl::Time>> locked = consent_.lockLastChange(c, u.phone);
  if (!locked.ok()) return locked.status();
  StatusOr<Json> current = consent_.recordIn(c, u.phone);
  if (!current.ok()) return current.status();
  // Repeating the stored status, such as "out" for a number already "out", sends no confirmation
  // but is still written below.
  const bool changes = stringAny((*current)["status"]) != u.status;

  // Returns OK because nothing failed: the caller learns of the refusal from the outcome. "out"
  // and "none" are not barred by the lock.
  if (u.status == "in" && boolAny((*current)["manually_opted_out"])) {
    done->outcome = ConsentUpdateOutcome::kLocked;
    return absl::OkStatus();
  }
  if (u.sendConfirmation && changes && u.status == "out") {
    DeferredConsentChange change{.status = "out", .source = u.source, .details = deferredDetails(u)};
    if (Status s = queueConfirmation(c, u, kOptOutConfirmation, "consent_out", std::move(change),
                                     &done->queued);
        !s.ok()) {
      return s;
    }
    // Still null when the gate refused the confirmation; control then falls through to the plain
    // write, so the opt-out takes effect without its text.
    if (!done->queued.is_null()) {
      done->outcome = ConsentUpdateOutcome::kDeferred;
      return absl::OkStatus();
    }
  }
  const ConsentWrite w = plainWriteOf(u);
  if (Status s = consent_.write(c, w); !s.ok()) return s;
  // Kept so that update can tell the store after the commit; a deferred change leaves it unset.
  done->written = w;
  if (u.sendConfirmation && changes && u.status == "in") {
    // Queued after the write, in the same transaction: an error here undoes the opt-in as well,
    // while a gate refusal leaves it written.
    return queueConfirmation(c, u, kOptInConfirmation, "consent_in", std::nullopt, &done->queued);
  }
  return absl::OkStatus();
}

StatusOr<ConsentUpdateResult> ConsentChanges::update(const ConsentUpdate& u) {
  Done done;
  Status s = db_.withTx([&](Conn& c) { return decideAndWrite(c, u, &done); });
  if (!s.ok()) return s;
  // An "in" with its confirmation sets both `written` and `queued`, a deferred "out" only
  // `queued`, and a locked "in" neither.
  if (done.written) consent_.committed(*done.written);
  if (!done.queued.is_null()) {
    intake_.committed(done.queued, "");
    // Woken after the commit, since the worker could not see the new row before it. An empty
    // function is skipped because calling one throws.
    if (wakeWorker_) wakeWorker_();
  }
  return ConsentUpdateResult{.outcome = done.outcome, .record = reread(u.phone)};
}

}  // namespace lw
