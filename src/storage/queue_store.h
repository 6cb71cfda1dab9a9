// QueueStore: the one owner of an outbound message's way through the queue.
// Every change of an sms_queue row and of its outbound sms_messages row is
// made here. A move from one status to another is one transaction: it names
// the status it expects ("WHERE id = ? AND status = ?"), changes both rows
// or neither, and tells its caller when another writer got there first.
// A write that settles a send attempt also names the attempt: the claim
// token its claim wrote (storage/queue_columns.h). It locks the row, moves
// it only while it is still that attempt in the expected status, and tells
// a write that had already committed (its answer lost on the way back, so
// the caller tried again) from one that lost the row to someone else.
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
#include "absl/container/flat_hash_set.h"
#include "core/mutex.h"
#include "absl/time/time.h"
#include "core/errors.h"
#include "storage/db.h"
#include "storage/event_outbox.h"
#include "storage/queue_item.h"

namespace lw {

// The message row and the queue row intake writes for one accepted message.
// Empty texts marked "NULL" are stored as NULL.
struct NewOutbound {
  // When the message may be posted first (nullopt: now), when it may no
  // longer be posted (nullopt: never), and kPriorityHigh or kPriorityNormal.
  std::optional<absl::Time> sendAt;
  std::optional<absl::Time> expireAt;
  std::string_view priority = kPriorityNormal;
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
  std::string callbackUrl;            // message row only; NULL
  std::string appId;                  // both rows; "" for the administrator
  std::string consentFinalizeStatus;  // queue row only; NULL
  std::string consentFinalizeSource;  // queue row only; NULL
  // With a deferred consent change: the number's last consent change as
  // read inside the inserting transaction (nullopt: no consent row yet).
  std::optional<absl::Time> consentBasis;
  // The request metadata as JSON text: the message's raw_payload.
  std::string rawMetadata;
  // The deferred consent change's details as JSON text (the queue row's
  // consent_finalize_metadata); with consentFinalizeStatus only.
  std::string consentFinalizeMetadata;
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
  // An attempt parked with its outcome unknown keeps holding its segments
  // against the cap until an operator moves it.
  bool keepCapHold = false;
  // Set when the send gate refused the attempt: the calling application
  // hears "blocked" with this reason instead of the status written.
  std::string blockedReason;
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
  // The queue word Twilio's status stands for ("sent" for its "queued"),
  // which places the callback in the status order for the message row;
  // "" for a word outside it.
  std::string messageStep;
};

// What a delivery callback changed. A row moves only forward in the status
// order (storage/status_order.h); a repeat or a step back leaves it.
struct DeliveryApplied {
  bool messageMoved = false;
  bool queueMoved = false;
  std::string queueId;      // the item behind the SID, "" when none
  std::string queueStatus;  // its status after the callback
  bool moved() const { return messageMoved || queueMoved; }
};

// A delivery callback kept before its SID was stored.
struct EarlyDeliveryEvent {
  uint64_t id = 0;
  std::string rawPayload;
};

// A consent change that waits for its queue item to end.
struct PendingConsentChange {
  std::string phone;
  std::string status;    // "in", "out" or "none"
  std::string source;    // "" when none was stored
  std::string metadata;  // the change's details as JSON text, or ""
  absl::Time queuedAt;   // the item's created_at
  // The number's last consent change as read when the item was queued
  // (basisRead false for items queued by older versions, which only know
  // queuedAt; basis nullopt: the number had no consent row).
  bool basisRead = false;
  std::optional<absl::Time> basis;
};

// Applies (or decides to skip) a pending change inside the transaction
// that holds its row; an error leaves the change pending.
using ConsentSettler = std::function<Status(Conn&, const PendingConsentChange&)>;

// Writes that must commit together with an operator's move.
using AlongsideMove = std::function<Status(Conn&)>;

// How a write that settles an attempt went.
enum class Settled {
  kApplied,         // this write moved the rows
  kAlreadyApplied,  // the same write had committed before; nothing changed now
  kMovedOn,         // the row is another attempt's or another status: nothing changed
};

// Writes that commit with a settling move, once its fence has held. They
// get the cap hold the move releases (the send's record turns it into
// usage).
using AlongsideSettle = std::function<Status(Conn&, const CapHold& released)>;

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

// The applications with items due now, each list sorted by id: `any`
// with an item of either priority, `high` with a high-priority one.
struct DueApps {
  std::vector<std::string> any;
  std::vector<std::string> high;
};

class QueueStore {
 public:
  // Each status change a calling application hears about writes its event
  // through `events` in the change's own transaction.
  explicit QueueStore(Pool& db, const EventOutbox& events = EventOutbox::off())
      : db_(db), events_(events) {}
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // ---- Intake -------------------------------------------------------------
  // Both rows, status "queued", due now (or at its send_at), inside the
  // caller's transaction (the one in which intake decided the message may
  // go).
  Status insertOutboundIn(Conn& c, const NewOutbound& m);
  // The same for many messages, in one statement per table; none is
  // stored when one fails.
  Status insertOutboundManyIn(Conn& c, const std::vector<const NewOutbound*>& rows);

  // ---- Worker -------------------------------------------------------------
  // Claims the item due first, high priority before normal (by priority,
  // then next_attempt_at, then created_at, then id), whose send_at has come,
  // that has no Twilio SID, is not sent to one of `busyPhones` and is
  // not locked by another claimer, and moves it and its message to
  // "sending", counting the attempt and writing a fresh claim token. The
  // item is returned as it was read (status, attempts, due time and message
  // status before the claim) with the new token. kNotFound when nothing is
  // due. At most kMaxBusyPhones numbers may be left out. When the
  // connection is lost on the claim's COMMIT (a database node lost), the
  // item is looked up by its token once the database answers again: a
  // claim that did commit is returned as any other, rather than left
  // "sending" with a token nobody holds.
  StatusOr<QueueItem> claimNext(const std::vector<std::string>& busyPhones = {});
  // The same among the items of one application (storage/queue_fair_claim.cc).
  StatusOr<QueueItem> claimNextOf(const std::string& appId,
                                  const std::vector<std::string>& busyPhones = {});
  // The applications ("" for the administrator's messages) that have an
  // item due now: a few index probes per application.
  StatusOr<DueApps> appsWithDueItems();
  // Gives back a claimed item that was never posted: both rows get the
  // status they had, the item its due time and attempt count, as if it had
  // not been claimed; a cap hold is released.
  StatusOr<Settled> releaseUnsent(const QueueItem& item);
  // Items held in flight ("processing" or "sending") for more than two
  // minutes, or claimed before the current worker lease was taken once its
  // hand-over has settled (WorkerLeaseStore), longest held first, at most
  // `limit`: their attempt may or may not have reached Twilio.
  StatusOr<std::vector<StaleSend>> staleSends(int64_t limit);
  // A stale item back to "pending_retry", due now, once Twilio said it holds
  // no message of the attempt; its cap hold is released. The attempt is
  // named by its token and its claim time.
  StatusOr<Settled> requeueStale(const StaleSend& stale);
  // Keeps the error of an attempt whose outcome is not known on the item,
  // which stays "sending" (with its cap hold) until it is reconciled.
  StatusOr<Settled> noteOutcomeUnknown(const QueueItem& item, const std::string& error);
  // Both rows "sent" with Twilio's answer, the cap hold released and
  // `alongside` (the usage it becomes) in the same transaction. Already
  // applied when the attempt is stored with this SID.
  StatusOr<Settled> recordSent(const QueueItem& item, const SentRecord& sent,
                               const AlongsideSettle& alongside = nullptr);
  // Both rows as `failure` says, for the attempt while it has status
  // `expected`, the cap hold released unless `failure.keepCapHold`, and
  // `alongside` in the same transaction. Already applied when the attempt
  // has the failure's status.
  StatusOr<Settled> recordFailure(const QueueItem& item, std::string_view expected,
                                  const FailureRecord& failure,
                                  const AlongsideSettle& alongside = nullptr);

  // The claimed attempt `item`, past its expire_at and never posted: both
  // rows "expired", its cap hold released, and `alongside` in the same
  // transaction. Already applied when the attempt is "expired". The one
  // write that ends an item expired.
  StatusOr<Settled> recordExpired(const QueueItem& item,
                                  const AlongsideSettle& alongside = nullptr);

  // ---- T-Mobile cap holds -------------------------------------------------
  // The segments held in flight against `day`, on the caller's connection.
  StatusOr<int64_t> capHeldOn(Conn& c, std::string_view day);
  // Records `hold` on the attempt `item` names while it is "sending"; false
  // when the row has moved on.
  StatusOr<bool> holdCap(Conn& c, const QueueItem& item, const CapHold& hold);

  // Runs `hook` before each settling transaction (and the claim's), standing
  // in for whatever may change the row in between.
  void setBeforeSettleForTest(std::function<void(const std::string& queueId)> hook);

  // Counts for the worker's status; a count that cannot be read is 0.
  QueueCounts counts();

  // ---- Delivery callbacks -------------------------------------------------
  // The newest outbound message with this SID; nullopt when none has it,
  // an error when the database could not say.
  StatusOr<std::optional<std::string>> messageIdForSid(const std::string& sid);
  // One sms_delivery_events row; an empty message id is stored as NULL.
  // Returns the event's id.
  StatusOr<uint64_t> recordDeliveryEvent(const std::string& messageId, const DeliveryUpdate& update,
                                         const std::string& rawPayload);
  // In one transaction, the callback's status, error, segments and carrier
  // on the outbound message with its SID and on its queue row, each only
  // when the callback moves that row forward in the status order.
  StatusOr<DeliveryApplied> applyDeliveryStatus(const DeliveryUpdate& update);
  // Callbacks for `sid` kept while no message carried it, oldest first.
  StatusOr<std::vector<EarlyDeliveryEvent>> earlyDeliveryEvents(const std::string& sid);
  // Links a kept callback to its message; false when another caller did
  // first (so exactly one applies it).
  StatusOr<bool> claimDeliveryEvent(uint64_t eventId, const std::string& messageId);
  // The queue item behind the message with this SID (every field but
  // consentFinalize).
  std::optional<QueueItem> itemForSid(const std::string& sid);
  // The id of the queue item behind the message with this SID.
  std::optional<std::string> queueIdForSid(const std::string& sid);

  // ---- Deferred consent changes -------------------------------------------
  // Whether an item other than `excludeQueueId` (may be "") for `phone`
  // waits to write consent `status` and has not ended. A failed lookup is
  // an error, which callers treat as "may not send".
  StatusOr<bool> hasPendingConsentChange(const std::string& phone, const std::string& status,
                                         const std::string& excludeQueueId);
  StatusOr<bool> hasPendingConsentChange(Conn& c, const std::string& phone,
                                         const std::string& status,
                                         const std::string& excludeQueueId);
  // Which of `phones` have such an item, in one read (for messages not
  // queued yet, so none is excluded).
  StatusOr<absl::flat_hash_set<std::string>> phonesWithPendingConsentChange(
      Conn& c, const std::vector<std::string>& phones, const std::string& status);
  // Locks the pending change of `queueId`, runs `settle` on it and stamps
  // it settled, all in one transaction: of several callers exactly one
  // settles it. False when nothing was pending; an error of `settle`
  // leaves it pending.
  StatusOr<bool> settleConsentChange(const std::string& queueId, const ConsentSettler& settle);
  // The same inside a caller's transaction.
  StatusOr<bool> settleConsentChange(Conn& c, const std::string& queueId,
                                     const ConsentSettler& settle);

  // ---- Operators ----------------------------------------------------------
  // Queue item `id` with every field but consentFinalize; kNotFound when
  // there is none.
  StatusOr<QueueItem> loadItem(const std::string& id);
  // The ids of the oldest stuck items, at most `limit`.
  StatusOr<std::vector<std::string>> stuckIds(int64_t limit);
  // Back to "pending_retry", due now, its message reset for the claim (no
  // SID, no error), with `alongside` in the same transaction. False when
  // the item no longer had status `expected`.
  StatusOr<bool> requeueByOperator(const QueueItem& item, std::string_view expected,
                                   const OperatorRequeue& how,
                                   const AlongsideMove& alongside = nullptr);
  // Both rows "canceled", with `alongside` in the same transaction. False
  // when the item no longer had `expected`.
  StatusOr<bool> cancel(const std::string& id, std::string_view expected, const std::string& reason,
                        const std::string& actor, const AlongsideMove& alongside = nullptr);
  // The queue row "deleted" (its message keeps its status), with
  // `alongside` in the same transaction. False when the item no longer had
  // `expected`.
  StatusOr<bool> deleteItem(const std::string& id, std::string_view expected,
                            const std::string& reason, const std::string& actor,
                            const AlongsideMove& alongside = nullptr);
  // Settles the pending consent changes of the items a clear takes; returns
  // the ids it could not settle, which the clear then leaves alone.
  using ClearSettler = std::function<StatusOr<std::vector<std::string>>(
      Conn&, const std::vector<std::string>& pendingIds)>;
  // In one transaction: `settle` on the finished items
  // (kClearedWithoutListStatuses) that wait to write consent, every other
  // finished item "deleted", then `alongside` with the count. Returns the
  // count.
  StatusOr<int64_t> clearFinished(const std::string& reason, const std::string& actor,
                                  const ClearSettler& settle,
                                  const std::function<Status(Conn&, int64_t)>& alongside);

  // Runs `hook` before each operator update that names an expected status,
  // standing in for whatever may change the row in between.
  void setBeforeOperatorUpdateForTest(std::function<void(const std::string& queueId)> hook);

  // The most numbers a claim leaves out.
  static constexpr size_t kMaxBusyPhones = 256;
  // One branch of the claim per claimable status and priority; each takes
  // the numbers left out as its parameters.
  static constexpr size_t kClaimBranches = 2 * kClaimableStatuses.size();

  // Statement texts whose plans the index tests check.
  static const std::string& claimSqlForTest(size_t busyPhones = 0);
  static const std::string& claimOfAppSql(size_t busyPhones = 0);
  static const std::string& pendingConsentSqlForTest();  // with an excluded id
  static const std::string& staleSendsSqlForTest();  // with a limit

 private:
  // Claims the row the claim query `sql` finds (see claimNext).
  StatusOr<QueueItem> claimWith(const std::string& sql, const SqlParams& params);
  // Whether the claim of `item` (with its token) committed, asked for a few
  // seconds while the database is unavailable.
  StatusOr<bool> claimCommitted(const QueueItem& item);
  void beforeOperatorUpdate(const std::string& queueId);
  void beforeSettle(const std::string& queueId);
  // One settling transaction (see the header's opening).
  struct AttemptRow;
  StatusOr<Settled> settleAttempt(
      const QueueItem& item, const std::function<bool(const AttemptRow&)>& fenceHolds,
      const std::function<bool(const AttemptRow&)>& alreadyApplied,
      const std::function<Status(Conn&, const AttemptRow&)>& move);

  // The event of item `queueId`'s message, inside the move's transaction.
  Status appendItemEvent(Conn& c, const std::string& queueId, EventStatus status);

  Pool& db_;
  const EventOutbox& events_;
  Mutex hookMu_;
  std::function<void(const std::string&)> beforeOperatorUpdate_ ABSL_GUARDED_BY(hookMu_);
  std::function<void(const std::string&)> beforeSettle_ ABSL_GUARDED_BY(hookMu_);
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_STORE_H_
