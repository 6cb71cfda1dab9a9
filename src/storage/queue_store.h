// QueueStore: the one owner of an outbound message's way through the queue.
// Every change of an sms_queue row and of its outbound sms_messages row is
// made here. A move from one status to another is one transaction: it names
// the status it expects ("WHERE id = ? AND status = ?"), changes both rows
// or neither, and tells its caller when another writer got there first.
// Delivery callbacks are copied onto the rows as they arrive.
//
// Owns: nothing in memory but a test hook; the rows live in the database.
// Thread-safe: every method may be called from any thread.
#ifndef LARK_WIRE_STORAGE_QUEUE_STORE_H_
#define LARK_WIRE_STORAGE_QUEUE_STORE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "absl/time/time.h"
#include "core/errors.h"
#include "storage/db.h"
#include "storage/queue_item.h"

namespace lw {

// The message row and the queue row intake writes for one accepted message.
// Empty texts marked "NULL" are stored as NULL.
struct NewOutbound {
  std::string messageId;
  std::string queueId;
  std::string to;
  std::string from;
  std::string body;
  std::string source;
  bool bypassOptIn = false;
  int64_t maxAttempts = 0;
  int64_t characterCount = 0;
  std::string encodingType;
  int64_t estimatedSegments = 1;
  std::string carrier;  // NULL
  std::string carrierUsageKind;
  std::string category;               // message row only; NULL
  std::string requestingApp;          // message row only; NULL
  std::string requestingUser;         // message row only; NULL
  std::string consentFinalizeStatus;  // queue row only; NULL
  std::string consentFinalizeSource;  // queue row only; NULL
  // The request metadata as JSON text: the message's raw_payload and the
  // queue row's consent_finalize_metadata.
  std::string rawMetadata;
};

// What Twilio accepted for one send.
struct SentRecord {
  absl::Time sentAt;
  std::string sid;
  int64_t segments = 0;
  std::string carrier;  // "" stored as NULL
  std::string carrierUsageKind;
};

// An item left in flight, and when its attempt began (its claim).
struct StaleSend {
  QueueItem item;
  absl::Time attemptBegan;
};

// How an attempt that did not succeed leaves both rows.
struct FailureRecord {
  std::string_view status;    // kQueuePendingRetry, kQueueStuck or kQueueFailed
  std::string error;          // last_error and the message's error_message
  std::string twilioCode;     // both rows' error code; "" stored as NULL
  std::string twilioMessage;  // twilio_error_message; "" stored as NULL
  bool hard = false;
  enum class StuckReason { kKeep, kError, kClear } stuckReason = StuckReason::kKeep;
  enum class NextAttempt { kKeep, kNow, kAt } nextAttempt = NextAttempt::kKeep;
  absl::Time nextAttemptAt;  // with NextAttempt::kAt
};

// One delivery status callback as it is copied onto the rows of its SID.
struct DeliveryUpdate {
  std::string sid;
  std::string status;        // Twilio's status text, as received (trimmed)
  std::string errorCode;     // "" stored as NULL
  std::string errorMessage;  // "" stored as NULL
  int64_t segments = 0;      // written when above 0
  std::string carrier;       // written, with its usage kind, when not empty
  std::string carrierUsageKind;
  std::string queueStatus;  // "" leaves the queue status as it is
  bool hard = false;        // sets hard_error and `stuckReason`
  std::string stuckReason;
};

// A consent change that waits for its queue item to end.
struct PendingConsentChange {
  std::string phone;
  std::string status;    // "in", "out" or "none"
  std::string source;    // "" when none was stored
  std::string metadata;  // the request metadata as JSON text, or ""
};

// An operator's move of an item back to "pending_retry".
struct OperatorRequeue {
  std::string_view action;  // last_manual_action
  std::string actor;
  bool clearLastError = false;
  bool countManualRetry = false;
};

// The worker's queue counts.
struct QueueCounts {
  int64_t queued = 0;
  int64_t processing = 0;
  int64_t failed = 0;
  int64_t depth = 0;
  int64_t stuck = 0;
  int64_t pendingRetry = 0;
};

class QueueStore {
 public:
  explicit QueueStore(Pool& db) : db_(db) {}
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // ---- Intake -------------------------------------------------------------
  // Both rows, status "queued", due now; or neither.
  // `alsoInTx`, when set, runs last in the same transaction: its error
  // stores nothing.
  Status insertOutbound(const NewOutbound& m,
                        const std::function<Status(Conn&)>& alsoInTx = nullptr);

  // ---- Worker -------------------------------------------------------------
  // Claims the oldest due item without a Twilio SID and moves it and its
  // message to "sending", counting the attempt. The item is returned as it
  // was read (status and attempts before the claim). kNotFound when nothing
  // is due.
  StatusOr<QueueItem> claimNext();
  // Items held in flight ("processing" or "sending") for more than two
  // minutes, longest held first, at most `limit`: their attempt may or may
  // not have reached Twilio.
  StatusOr<std::vector<StaleSend>> staleSends(int64_t limit);
  // A stale item back to "pending_retry", due now, once Twilio said it holds
  // no message of the attempt. False when the item was no longer in flight
  // since `stale.attemptBegan`.
  StatusOr<bool> requeueStale(const StaleSend& stale);
  // Keeps the error of an attempt whose outcome is not known on the item,
  // which stays "sending" until it is reconciled with Twilio. False when
  // the item was no longer "sending".
  StatusOr<bool> noteOutcomeUnknown(const QueueItem& item, const std::string& error);
  // Both rows "sent" with Twilio's answer. False when the item was no
  // longer in flight ("sending", or "processing" from older versions).
  StatusOr<bool> recordSent(const QueueItem& item, const SentRecord& sent);
  // Both rows as `failure` says. False when the item no longer had the
  // status `expected`.
  StatusOr<bool> recordFailure(const QueueItem& item, std::string_view expected,
                               const FailureRecord& failure);
  // Counts for the worker's status; a count that cannot be read is 0.
  QueueCounts counts();

  // ---- Delivery callbacks -------------------------------------------------
  // The newest outbound message with this SID.
  std::optional<std::string> messageIdForSid(const std::string& sid);
  // One sms_delivery_events row; an empty message id is stored as NULL.
  Status recordDeliveryEvent(const std::string& messageId, const DeliveryUpdate& update,
                             const std::string& rawPayload);
  // The callback's status, error, segments and carrier on the messages with
  // its SID and on their queue rows (those not closed to callbacks), in the
  // order callbacks arrive and one row update after the other; both updates
  // are tried, and the first failure is returned.
  Status applyDeliveryStatus(const DeliveryUpdate& update);
  // The queue item behind the message with this SID (every field but
  // consentFinalize).
  std::optional<QueueItem> itemForSid(const std::string& sid);
  // The id of the queue item behind the message with this SID.
  std::optional<std::string> queueIdForSid(const std::string& sid);

  // ---- Deferred consent changes -------------------------------------------
  // Whether an item other than `excludeQueueId` (may be "") for `phone`
  // waits to write consent `status` and has not ended. A failed lookup
  // answers false: it must not block sending.
  bool hasPendingConsentChange(const std::string& phone, const std::string& status,
                               const std::string& excludeQueueId);
  // Claims the pending change of `queueId` by stamping it with `stamp`, and
  // reads it (a read that fails undoes the claim). nullopt when there is
  // none or another caller claimed it first.
  StatusOr<std::optional<PendingConsentChange>> claimConsentChange(const std::string& queueId,
                                                                   absl::Time stamp);
  // Undoes a claim made with `stamp`, so a later event may try again.
  Status releaseConsentChange(const std::string& queueId, absl::Time stamp);

  // ---- Operators ----------------------------------------------------------
  // Queue item `id` with every field but consentFinalize; kNotFound when
  // there is none.
  StatusOr<QueueItem> loadItem(const std::string& id);
  // The ids of the oldest stuck items, at most `limit`.
  StatusOr<std::vector<std::string>> stuckIds(int64_t limit);
  // Back to "pending_retry", due now, its message reset for the claim (no
  // SID, no error). False when the item no longer had status `expected`.
  StatusOr<bool> requeueByOperator(const QueueItem& item, std::string_view expected,
                                   const OperatorRequeue& how);
  // Both rows "canceled". False when the item no longer had `expected`.
  StatusOr<bool> cancel(const std::string& id, std::string_view expected, const std::string& reason,
                        const std::string& actor);
  // The queue row "deleted" (its message keeps its status). False when the
  // item no longer had `expected`.
  StatusOr<bool> deleteItem(const std::string& id, std::string_view expected,
                            const std::string& reason, const std::string& actor);
  // Every finished item (kClearedWithoutListStatuses) "deleted"; the count.
  StatusOr<int64_t> clearFinished(const std::string& reason, const std::string& actor);

  // Runs `hook` before each operator update that names an expected status,
  // standing in for whatever may change the row in between.
  void setBeforeOperatorUpdateForTest(std::function<void(const std::string& queueId)> hook);

  // Statement texts whose plans the index tests check.
  static const std::string& claimSqlForTest();
  static const std::string& pendingConsentSqlForTest();  // with an excluded id
  static const std::string& staleSendsSqlForTest();  // with a limit

 private:
  void beforeOperatorUpdate(const std::string& queueId);

  Pool& db_;
  Mutex hookMu_;
  std::function<void(const std::string&)> beforeOperatorUpdate_ ABSL_GUARDED_BY(hookMu_);
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_STORE_H_
