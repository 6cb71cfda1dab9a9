/*
 * Carries out operators' changes to queue items: cancel, delete, clear and retry. A single-item
 * change loads the item, rules on its status, then asks the queue to move it from an expected
 * status, with the audit entry written in a callback on the same connection. Changes that end an
 * item also finalize its consent in that callback, and the gathered consent writes are mirrored
 * only after the queue call succeeds. Retries wake the worker instead. For a single item, refusals
 * come back as outcomes and database errors as a failed status.
 */
#include "ops/queue_admin.h"

#include <string_view>

#include "core/log.h"

namespace lw {
namespace {

// Only the wording: isCancellable makes the decision, so the two have to be changed together.
constexpr char kCancelRefusal[] =
    "Only queued, pending retry, stuck, or failed queue items can be canceled.";

QueueMoveResult outcome(QueueMoveOutcome o) { return {.outcome = o}; }

QueueMoveResult done(std::string_view status) {
  return {.outcome = QueueMoveOutcome::kDone, .status = std::string(status)};
}

QueueMoveResult notAllowed(std::string_view refusal) {
  return {.outcome = QueueMoveOutcome::kNotAllowed, .refusal = std::string(refusal)};
}

// Carries the check's code beside its text, unlike notAllowed, so a caller can tell refusals apart
// without parsing the reason.
QueueMoveResult refusedBySafetyCheck(const RetrySafetyResult& safety) {
  return {.outcome = QueueMoveOutcome::kRefusedBySafetyCheck,
          .refusal = safety.reason,
          .skipCode = safety.code};
}

// The counter a refusal of the pre-send check is tallied under; a code
// without its own counter counts as not updated.
int64_t& skipCounter(RetryStuckCounts& counts, std::string_view code) {
  // Codes may share a counter: "not_opted_in" and "opted_out" both add to skippedOptedOut. A
  // reference to the counter is returned, so the caller's increment lands in its own counts.
  static constexpr struct {
    std::string_view code;
    int64_t RetryStuckCounts::*counter;
  } kSkips[] = {
      {"opted_out", &RetryStuckCounts::skippedOptedOut},
      {"manual_sms_opt_out", &RetryStuckCounts::skippedOptedOut},
      {"not_opted_in", &RetryStuckCounts::skippedOptedOut},
      {"pending_opt_out", &RetryStuckCounts::skippedOptedOut},
      {"cap_limit", &RetryStuckCounts::skippedCapLimit},
      {"invalid_content", &RetryStuckCounts::skippedInvalidContent},
      {"hard_twilio_error", &RetryStuckCounts::skippedHardTwilioError},
      {"policy_error", &RetryStuckCounts::skippedPolicyError},
  };
  for (const auto& skip : kSkips) {
    if (skip.code == code) return counts.*skip.counter;
  }
  return counts.failedToUpdate;
}

}  // namespace

// retryStuck also stores this object as audit metadata, so renaming a key changes what new trail
// entries hold.
Json retryStuckJson(const RetryStuckCounts& c) {
  return Json{{"total_stuck_seen", c.totalStuckSeen},
              {"marked_pending_retry", c.markedPendingRetry},
              {"skipped_opted_out", c.skippedOptedOut},
              {"skipped_cap_limit", c.skippedCapLimit},
              {"skipped_policy_error", c.skippedPolicyError},
              {"skipped_invalid_content", c.skippedInvalidContent},
              {"skipped_hard_twilio_error", c.skippedHardTwilioError},
              {"failed_to_update", c.failedToUpdate}};
}

// ---- Cancel, delete, clear --------------------------------------------------

StatusOr<QueueMoveResult> QueueAdmin::cancel(const std::string& id, const OperatorNote& note) {
  StatusOr<QueueItem> item = queue_.loadItem(id);
  if (isKind(item.status(), ErrorKind::kNotFound)) return outcome(QueueMoveOutcome::kNotFound);
  if (!item.ok()) return item.status();
  // The status ruled on here is also the one handed to the queue as expected. If the item moves on
  // in between, the queue call yields false and the answer becomes kChanged.
  const std::string before = item->status;
  // Tested before the cancellable statuses, so that an item in flight gets its own outcome and not
  // the general refusal.
  if (isInFlight(before)) return outcome(QueueMoveOutcome::kInFlight);
  if (!isCancellable(before)) return notAllowed(kCancelRefusal);
  std::vector<ConsentWrite> written;
  // The callback runs inside the queue's transaction, which ties the new status, the consent
  // change and the audit entry together.
  StatusOr<bool> moved = queue_.cancel(id, before, note.reason, note.actor, [&](Conn& c) {
    return endInTx(c,
                   {.queueId = id,
                    .action = "cancel",
                    .performedBy = note.actor,
                    .reason = note.reason,
                    .before = before,
                    .after = std::string(kQueueCanceled)},
                   &written);
  });
  return committed(moved, written, kQueueCanceled);
}

// Unlike cancel, this has no list of permitted statuses: an item that is not in flight may be
// deleted, whatever else its status is.
StatusOr<QueueMoveResult> QueueAdmin::deleteItem(const std::string& id, const OperatorNote& note) {
  StatusOr<QueueItem> item = queue_.loadItem(id);
  if (isKind(item.status(), ErrorKind::kNotFound)) return outcome(QueueMoveOutcome::kNotFound);
  if (!item.ok()) return item.status();
  const std::string before = item->status;
  if (isInFlight(before)) return outcome(QueueMoveOutcome::kInFlight);
  std::vector<ConsentWrite> written;
  StatusOr<bool> moved = queue_.deleteItem(id, before, note.reason, note.actor, [&](Conn& c) {
    return endInTx(c,
                   {.queueId = id,
                    .action = "delete",
                    .performedBy = note.actor,
                    .reason = note.reason,
                    .before = before,
                    .after = std::string(kQueueDeleted)},
                   &written);
  });
  return committed(moved, written, kQueueDeleted);
}

// The shared end of cancel and deleteItem. An error from either step is returned to the queue's
// transaction, and a failed consent change stops before the audit entry is written.
Status QueueAdmin::endInTx(Conn& c, const QueueAction& action, std::vector<ConsentWrite>* written) {
  written->clear();  // a transaction retried after a deadlock starts over
  if (Status s = finalizer_.finalizeIn(c, action.queueId, action.after, written); !s.ok()) {
    return s;
  }
  return audit_.log(c, action);
}

// What the callback gathered in `written` counts only once the transaction has gone through, so
// the error and kChanged cases return before the mirror step.
StatusOr<QueueMoveResult> QueueAdmin::committed(const StatusOr<bool>& moved,
                                                const std::vector<ConsentWrite>& written,
                                                std::string_view status) {
  if (!moved.ok()) return moved.status();
  if (!*moved) return outcome(QueueMoveOutcome::kChanged);
  finalizer_.mirror(written);
  return done(status);
}

// An empty list is not a no-op: it clears the finished items. A caller whose selection came out
// empty must not pass it on as it is.
StatusOr<int64_t> QueueAdmin::clear(const std::vector<std::string>& ids, const OperatorNote& note) {
  if (ids.empty()) return clearFinished(note);
  return deleteListed(ids, note);
}

// Two callbacks share `kept`: the first stores the ids whose consent change stayed unsettled and
// returns them to the queue, the second names them in the audit entry. That entry has no queueId
// because it covers the whole clearing; with 12 items cleared and one kept, its metadata holds
// count 12 and a list of one id.
StatusOr<int64_t> QueueAdmin::clearFinished(const OperatorNote& note) {
  std::vector<ConsentWrite> written;
  std::vector<std::string> kept;
  StatusOr<int64_t> cleared = queue_.clearFinished(
      note.reason, note.actor,
      [&](Conn& c, const std::vector<std::string>& pending) {
        written.clear();  // a transaction retried after a deadlock starts over
        StatusOr<std::vector<std::string>> unsettled =
            finalizer_.finalizeEach(c, pending, std::string(kQueueDeleted), &written);
        // Replaced, not appended to, so a rerun of the transaction does not list an id twice.
        if (unsettled.ok()) kept = *unsettled;
        return unsettled;
      },
      [&](Conn& c, int64_t count) {
        Json metadata = Json{{"count", count}};
        // Items whose consent change could not be written stay as they
        // were, and the trail names them.
        if (!kept.empty()) metadata["kept_pending_consent"] = kept;
        return audit_.log(c, {.action = "clear_terminal",
                              .performedBy = note.actor,
                              .reason = note.reason,
                              .after = std::string(kQueueDeleted),
                              .metadata = metadata});
      });
  if (!cleared.ok()) return cleared.status();
  finalizer_.mirror(written);
  return *cleared;
}

// Each id goes through deleteItem by itself, so an error is logged and the rest carry on. Outcomes
// such as in flight or not found are neither logged nor counted: three ids, one of them in flight
// and two deleted, give 2.
int64_t QueueAdmin::deleteListed(const std::vector<std::string>& ids, const OperatorNote& note) {
  int64_t deleted = 0;
  for (const std::string& id : ids) {
    StatusOr<QueueMoveResult> result = deleteItem(id, note);
    if (!result.ok()) {
      logf("queue admin: listed item %s not deleted: %s", logSafe(id, 64),
           logSafe(errorText(result.status())));
      continue;
    }
    if (result->outcome == QueueMoveOutcome::kDone) ++deleted;
  }
  return deleted;
}

// ---- Retry ------------------------------------------------------------------

struct QueueAdmin::ManualRetry {
  const char* action;  // last_manual_action and the audit action
  const char* auditReason;
  // Rules on the status alone, before the safety check is considered.
  bool (*allowed)(std::string_view status);
  const char* refusal;  // for the other statuses
  bool safetyCheck;
  bool clearLastError;
  bool countManualRetry;
};

namespace {

// The full retry: it must pass the safety check, clears the last error and counts as a manual
// retry. `allowed` and `refusal` belong together, since the text names the statuses that the
// function is meant to accept.
constexpr QueueAdmin::ManualRetry kRetry = {
    .action = "retry",
    .auditReason = "manual retry requested",
    .allowed = isRetryableByOperator,
    .refusal = "Only stuck, failed, or pending retry messages can be manually retried.",
    .safetyCheck = true,
    .clearLastError = true,
    .countManualRetry = true};

// More than a change of wording from kRetry: the safety check is not run here, the last error is
// kept and the manual retry is not counted.
constexpr QueueAdmin::ManualRetry kMarkPendingRetry = {
    .action = "mark_pending_retry",
    .auditReason = "manual pending retry",
    .allowed = isMarkable,
    .refusal = "Only stuck or failed messages can be marked pending retry.",
    .safetyCheck = false,
    .clearLastError = false,
    .countManualRetry = false};

}  // namespace

StatusOr<QueueMoveResult> QueueAdmin::retry(const std::string& id, const std::string& actor) {
  return manualRetry(id, actor, kRetry);
}

StatusOr<QueueMoveResult> QueueAdmin::markPendingRetry(const std::string& id,
                                                       const std::string& actor) {
  return manualRetry(id, actor, kMarkPendingRetry);
}

// Both operator retries pass through here, with `how` supplying their differences. The status is
// ruled on first, so an item in the wrong one never reaches the safety check.
StatusOr<QueueMoveResult> QueueAdmin::manualRetry(const std::string& id, const std::string& actor,
                                                  const ManualRetry& how) {
  StatusOr<QueueItem> item = queue_.loadItem(id);
  if (isKind(item.status(), ErrorKind::kNotFound)) return outcome(QueueMoveOutcome::kNotFound);
  if (!item.ok()) return item.status();
  if (!how.allowed(item->status)) return notAllowed(how.refusal);
  if (how.safetyCheck) {
    // An empty reason is what marks a pass; the code plays no part in that decision.
    if (RetrySafetyResult safety = check_.check(*item); !safety.reason.empty()) {
      return refusedBySafetyCheck(safety);
    }
  }
  StatusOr<bool> moved =
      queue_.requeueByOperator(*item, item->status,
                               {.action = how.action,
                                .actor = actor,
                                .clearLastError = how.clearLastError,
                                .countManualRetry = how.countManualRetry},
                               [&](Conn& c) {
                                 return audit_.log(c, {.queueId = id,
                                                       .action = how.action,
                                                       .performedBy = actor,
                                                       .reason = how.auditReason,
                                                       .before = item->status,
                                                       .after = std::string(kQueuePendingRetry)});
                               });
  if (!moved.ok()) return moved.status();
  if (!*moved) return outcome(QueueMoveOutcome::kChanged);
  // Comes after the move has succeeded, so that the woken worker can find the item in its new
  // status.
  wakeWorker_();
  return done(kQueuePendingRetry);
}

// Asks for one batch of kRetryStuckBatch ids, so a larger backlog takes further calls. Trouble
// with a single item ends up in the counts; only a failure to list the ids fails the call.
StatusOr<RetryStuckCounts> QueueAdmin::retryStuck(const std::string& actor) {
  StatusOr<std::vector<std::string>> stuck = queue_.stuckIds(kRetryStuckBatch);
  if (!stuck.ok()) return stuck.status();
  RetryStuckCounts counts;
  for (const std::string& id : *stuck) retryOneStuck(id, actor, counts);
  // Written after the loop, when the counts are final. It sums up the call, while each moved item
  // has its own entry from retryOneStuck.
  audit_.log({.action = "retry_all_stuck",
              .performedBy = actor,
              .reason = "bulk retry stuck",
              .metadata = retryStuckJson(counts)});
  wakeWorker_();
  return counts;
}

// Every path adds one to totalStuckSeen and one to exactly one other counter, so the total equals
// the sum of the rest: 5 seen may be 3 marked, 1 opted out and 1 failed.
void QueueAdmin::retryOneStuck(const std::string& id, const std::string& actor,
                               RetryStuckCounts& counts) {
  ++counts.totalStuckSeen;
  // Loaded afresh because the id list may be out of date by now; an item that can no longer be
  // loaded counts as failed to update.
  StatusOr<QueueItem> item = queue_.loadItem(id);
  if (!item.ok()) {
    ++counts.failedToUpdate;
    return;
  }
  if (RetrySafetyResult safety = check_.check(*item); !safety.reason.empty()) {
    ++skipCounter(counts, safety.code);
    return;
  }
  // Expected "stuck", not the status just read: only stuck items belong to
  // this call.
  StatusOr<bool> moved = queue_.requeueByOperator(
      *item, kQueueStuck, {.action = "retry_all_stuck", .actor = actor, .countManualRetry = true},
      [&](Conn& c) {
        return audit_.log(c, {.queueId = id,
                              .action = "retry_all_stuck",
                              .performedBy = actor,
                              .reason = "safe stuck item marked pending retry",
                              .before = std::string(kQueueStuck),
                              .after = std::string(kQueuePendingRetry)});
      });
  // A false result means the item was no longer "stuck" when the move was tried. It is tallied
  // together with real errors.
  if (moved.ok() && *moved) {
    ++counts.markedPendingRetry;
  } else {
    ++counts.failedToUpdate;
  }
}

}  // namespace lw
