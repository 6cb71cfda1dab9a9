// QueueAdmin: what operators do to queue items by hand: cancel, delete,
// clear, retry, mark pending retry, and retry every stuck item.
//
// Each move of one item reads the item, tests its status, and asks
// QueueStore to move it only if it still has the status it was read with,
// so a row the worker claimed in between (or another operator changed) is
// never overwritten: the caller gets kChanged and nothing is written. The
// move, its audit row and any consent change waiting on the item commit in
// one transaction, or none of them does.
//
// Owns: nothing in memory; the rows live in the database.
// Thread-safe: every method may be called from any thread. Two operators
// moving one item race in the database, where the later one gets kChanged.
#ifndef LARK_WIRE_OPS_QUEUE_ADMIN_H_
#define LARK_WIRE_OPS_QUEUE_ADMIN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "consent/consent_finalizer.h"
#include "core/errors.h"
#include "core/json.h"
#include "storage/queue_audit.h"
#include "storage/queue_store.h"
#include "worker/pre_send_check.h"

namespace lw {

// Who asks for a move and why. Both go into the audit row and onto the
// queue row (last_manual_action_by, cancel_reason), so the actor must fit
// 128 characters and the reason a TEXT column.
struct OperatorNote {
  std::string actor;
  std::string reason;
};

// How an operator's move of one item ended. A database failure is not an
// outcome: it comes back as the StatusOr's error.
enum class QueueMoveOutcome {
  kDone,                  // moved; `status` is the item's status now
  kNotFound,              // no such item
  kInFlight,              // the worker is sending it; nothing changed
  kNotAllowed,            // its status does not take this move; `refusal` says which do
  kRefusedBySafetyCheck,  // the pre-send check said no; `refusal` and `skipCode` say why
  kChanged,               // it moved between the read and the update; nothing changed
};

struct QueueMoveResult {
  QueueMoveOutcome outcome = QueueMoveOutcome::kDone;
  std::string status;    // kDone
  std::string refusal;   // kNotAllowed, kRefusedBySafetyCheck
  std::string skipCode;  // kRefusedBySafetyCheck: the check's code, e.g. "not_opted_in"
};

// What a bulk retry of stuck items did with each item it looked at.
struct RetryStuckCounts {
  int64_t totalStuckSeen = 0;
  int64_t markedPendingRetry = 0;
  // Refused by the pre-send check, by its code.
  int64_t skippedOptedOut = 0;  // opted out, never opted in, locked, opt-out pending
  int64_t skippedCapLimit = 0;
  int64_t skippedPolicyError = 0;
  int64_t skippedInvalidContent = 0;
  int64_t skippedHardTwilioError = 0;
  // Not read, moved meanwhile, not written, or refused with another code.
  int64_t failedToUpdate = 0;
};

// The counts under their answer names ("total_stuck_seen",
// "skipped_opted_out", ...), as the bulk retry answers and audits them.
Json retryStuckJson(const RetryStuckCounts& counts);

class QueueAdmin {
 public:
  // `wakeWorker` nudges the worker to look for work now; it must not block.
  // A function rather than the Worker: a nudge is all this needs of it, and
  // the worker cannot be built without Twilio, the pacer and the outcomes.
  QueueAdmin(QueueStore& queue, QueueAudit& audit, ConsentFinalizer& finalizer, PreSendCheck& check,
             std::function<void()> wakeWorker)
      : queue_(queue),
        audit_(audit),
        finalizer_(finalizer),
        check_(check),
        wakeWorker_(std::move(wakeWorker)) {}
  QueueAdmin(const QueueAdmin&) = delete;
  QueueAdmin& operator=(const QueueAdmin&) = delete;

  // Both rows "canceled", settling a consent change that waits on the item.
  // Queued, pending retry, stuck and failed items only; kInFlight while the
  // worker sends it.
  StatusOr<QueueMoveResult> cancel(const std::string& id, const OperatorNote& note);
  // The queue row "deleted" (its message keeps its status), settling a
  // consent change that waits on it. Any item the worker is not sending.
  StatusOr<QueueMoveResult> deleteItem(const std::string& id, const OperatorNote& note);
  // With no ids, every finished item (kClearedWithoutListStatuses) is
  // deleted in one transaction with one audit row; an item whose waiting
  // consent change cannot be written stays as it is and the row names it.
  // With ids, deleteItem for each; an item that is missing, in flight,
  // moved meanwhile or not written is skipped. Returns how many were
  // deleted.
  StatusOr<int64_t> clear(const std::vector<std::string>& ids, const OperatorNote& note);

  // Back to "pending_retry", due now, once the pre-send check passes: a
  // manual retry of a stuck, failed or pending retry item. Counts the
  // retry and clears the last error; wakes the worker.
  StatusOr<QueueMoveResult> retry(const std::string& id, const std::string& actor);
  // Back to "pending_retry", due now, without the pre-send check: stuck
  // and failed items only. Keeps the last error; wakes the worker.
  StatusOr<QueueMoveResult> markPendingRetry(const std::string& id, const std::string& actor);
  // retry for the kRetryStuckBatch oldest stuck items, each moved only if
  // still stuck, then one audit row with the counts; wakes the worker.
  // Fails only when the stuck items cannot be listed.
  StatusOr<RetryStuckCounts> retryStuck(const std::string& actor);

  // How many stuck items one bulk retry looks at, oldest first.
  static constexpr int64_t kRetryStuckBatch = 1000;

  // What differs between retry and mark pending retry (queue_admin.cc).
  struct ManualRetry;

 private:
  StatusOr<QueueMoveResult> manualRetry(const std::string& id, const std::string& actor,
                                        const ManualRetry& how);
  // Moves one stuck item back to the queue if it may go, and counts what
  // became of it.
  void retryOneStuck(const std::string& id, const std::string& actor, RetryStuckCounts& counts);
  // Inside a move's transaction: settles the consent change waiting on
  // `action.queueId` for its end `action.after`, then writes the audit row.
  // The consent written goes to `written`, for the mirror once committed.
  Status endInTx(Conn& c, const QueueAction& action, std::vector<ConsentWrite>* written);
  // A move's answer: its error, kChanged when it lost the race, else kDone
  // with `status`, after handing `written` to the mirror.
  StatusOr<QueueMoveResult> committed(const StatusOr<bool>& moved,
                                      const std::vector<ConsentWrite>& written,
                                      std::string_view status);
  StatusOr<int64_t> clearFinished(const OperatorNote& note);
  int64_t deleteListed(const std::vector<std::string>& ids, const OperatorNote& note);

  QueueStore& queue_;
  QueueAudit& audit_;
  ConsentFinalizer& finalizer_;
  PreSendCheck& check_;
  const std::function<void()> wakeWorker_;
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_QUEUE_ADMIN_H_
