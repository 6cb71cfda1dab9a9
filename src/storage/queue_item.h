// One sms_queue row as the worker, the outcomes, the carrier cap and the
// queue administration pass it around, and the one vocabulary of queue
// statuses with the sets that queries test against. Every query names its
// statuses through these constants (kClaimableSql and the like), never in
// hand-written lists.
#ifndef LARK_WIRE_STORAGE_QUEUE_ITEM_H_
#define LARK_WIRE_STORAGE_QUEUE_ITEM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace lw {

// T-Mobile segments an attempt holds against one Pacific day's cap while its
// outcome is not known; none when `segments` is 0.
struct CapHold {
  std::string day;  // YYYY-MM-DD
  int64_t segments = 0;
  bool held() const { return segments > 0 && !day.empty(); }
};

// Columns read as NULL arrive as empty text. Passed by value.
struct QueueItem {
  std::string id;
  std::string messageId;
  std::string to;
  std::string from;  // empty: the configured sender identity
  std::string body;
  std::string status;  // as read by the claim, before it moves to "sending"
  std::string source;
  int64_t attempts = 0;  // before the current claim's increment
  int64_t maxAttempts = 0;
  bool bypassOptIn = false;
  int64_t characterCount = 0;
  std::string encodingType;
  int64_t estimatedSegments = 0;
  std::string carrier;
  std::string carrierUsageKind;
  bool hardError = false;
  std::string lastError;
  std::string twilioErrorCode;
  std::string validationError;
  std::string consentFinalize;  // "in", "out", "none" or empty
  // The token of the claim that began the current attempt ("" for an item
  // claimed by an older version): every write that settles the attempt
  // names it.
  std::string claimToken;
  CapHold capHold;
  // Read by the claim only: when the item was due and its message's status,
  // which an item claimed but never posted gets back.
  absl::Time nextAttemptAt = absl::InfinitePast();
  std::string messageStatus;
  // The moment after which the item is never posted (storage/
  // schedule_columns.h); nullopt: it never expires.
  std::optional<absl::Time> expireAt;
  // The X-Request-Id of the request that queued it ("" when none), read
  // by the claim so the worker's lines about it carry it.
  std::string requestId;
};

// Whether `item` may no longer be posted at `now`.
inline bool isExpiredAt(const QueueItem& item, absl::Time now) {
  return item.expireAt.has_value() && now >= *item.expireAt;
}

// Values of sms_queue.status.
inline constexpr std::string_view kQueueQueued = "queued";
inline constexpr std::string_view kQueuePendingRetry = "pending_retry";
inline constexpr std::string_view kQueueSending = "sending";
inline constexpr std::string_view kQueueProcessing = "processing";  // never written
inline constexpr std::string_view kQueueSent = "sent";
inline constexpr std::string_view kQueueDelivered = "delivered";
inline constexpr std::string_view kQueueFailed = "failed";
inline constexpr std::string_view kQueueStuck = "stuck";
inline constexpr std::string_view kQueueBlocked = "blocked";  // never written
inline constexpr std::string_view kQueueCanceled = "canceled";
inline constexpr std::string_view kQueueDeleted = "deleted";
// Not posted before its expire_at: final, never posted.
inline constexpr std::string_view kQueueExpired = "expired";
// The last_error and error_message of an expired item.
inline constexpr std::string_view kExpiredText = "message expired before it could be sent";

// Values of sms_queue.priority; the claim takes due "high" items first.
inline constexpr std::string_view kPriorityHigh = "high";
inline constexpr std::string_view kPriorityNormal = "normal";

// The status every inbound sms_messages row carries. Outbound message rows
// reuse the queue words above, or Twilio's own status text after callbacks.
inline constexpr std::string_view kMessageReceived = "received";

template <size_t N>
using StatusSet = std::array<std::string_view, N>;

// Twilio's words for a delivery that did not happen, as delivery callbacks
// report them (sms_delivery_events.status).
inline constexpr std::string_view kTwilioFailed = "failed";
inline constexpr std::string_view kTwilioUndelivered = "undelivered";

// Claimed by the worker (when also due and without a Twilio SID).
inline constexpr StatusSet<2> kClaimableStatuses = {kQueueQueued, kQueuePendingRetry};
// Held by the worker; stale recovery, the processing count, cancel and clear.
inline constexpr StatusSet<2> kInFlightStatuses = {kQueueProcessing, kQueueSending};
// Counted as the worker's queue depth.
inline constexpr StatusSet<3> kQueueDepthStatuses = {kQueueQueued, kQueuePendingRetry,
                                                     kQueueSending};
// Counted as the worker's failures.
inline constexpr StatusSet<3> kFailureCountStatuses = {kQueueFailed, kQueueBlocked,
                                                       kQueueStuck};
// Ends that apply a deferred consent change.
inline constexpr StatusSet<6> kConsentFinalizingStatuses = {
    kQueueDelivered, kQueueFailed, kQueueStuck, kQueueCanceled, kQueueDeleted, kQueueExpired};
inline constexpr StatusSet<4> kCancellableStatuses = {kQueueQueued, kQueuePendingRetry,
                                                      kQueueStuck, kQueueFailed};
inline constexpr StatusSet<3> kRetryableByOperatorStatuses = {kQueueStuck, kQueueFailed,
                                                              kQueuePendingRetry};
// Accepted by "mark pending retry".
inline constexpr StatusSet<2> kMarkableStatuses = {kQueueStuck, kQueueFailed};
// Cleared by a clear request that names no items.
inline constexpr StatusSet<6> kClearedWithoutListStatuses = {
    kQueueCanceled, kQueueFailed, kQueueBlocked, kQueueSent, kQueueDelivered, kQueueExpired};
// Listed as recent errors.
inline constexpr StatusSet<3> kShownAsErrorStatuses = {kQueueFailed, kQueueStuck,
                                                       kQueueBlocked};
// Final for everyone: delivery callbacks leave these rows alone.
inline constexpr StatusSet<2> kClosedToCallbacksStatuses = {kQueueCanceled, kQueueDeleted};
// Delivery callbacks listed as delivery errors.
inline constexpr StatusSet<2> kDeliveryErrorStatuses = {kTwilioFailed, kTwilioUndelivered};

template <size_t N>
constexpr bool inStatusSet(const StatusSet<N>& set, std::string_view status) {
  for (std::string_view s : set) {
    if (s == status) return true;
  }
  return false;
}

constexpr bool isClaimable(std::string_view s) { return inStatusSet(kClaimableStatuses, s); }
constexpr bool isInFlight(std::string_view s) { return inStatusSet(kInFlightStatuses, s); }
constexpr bool isInQueueDepth(std::string_view s) {
  return inStatusSet(kQueueDepthStatuses, s);
}
constexpr bool isCountedAsFailure(std::string_view s) {
  return inStatusSet(kFailureCountStatuses, s);
}
constexpr bool isConsentFinalizing(std::string_view s) {
  return inStatusSet(kConsentFinalizingStatuses, s);
}
constexpr bool isCancellable(std::string_view s) {
  return inStatusSet(kCancellableStatuses, s);
}
constexpr bool isRetryableByOperator(std::string_view s) {
  return inStatusSet(kRetryableByOperatorStatuses, s);
}
constexpr bool isMarkable(std::string_view s) { return inStatusSet(kMarkableStatuses, s); }
constexpr bool isClearedWithoutList(std::string_view s) {
  return inStatusSet(kClearedWithoutListStatuses, s);
}
constexpr bool isShownAsError(std::string_view s) {
  return inStatusSet(kShownAsErrorStatuses, s);
}
constexpr bool isClosedToCallbacks(std::string_view s) {
  return inStatusSet(kClosedToCallbacksStatuses, s);
}

namespace internal {

template <size_t N>
constexpr size_t sqlListLength(const StatusSet<N>& set) {
  size_t n = N - 1;  // commas
  for (std::string_view s : set) n += s.size() + 2;
  return n;
}

// The members of `Set` as quoted SQL literals joined by commas, built at
// compile time so statement text only ever holds these fixed words.
template <const auto& Set>
struct SqlList {
  static constexpr auto chars = [] {
    std::array<char, sqlListLength(Set) + 1> out{};
    size_t pos = 0;
    for (size_t i = 0; i < Set.size(); ++i) {
      if (i > 0) out[pos++] = ',';
      out[pos++] = '\'';
      for (char c : Set[i]) out[pos++] = c;
      out[pos++] = '\'';
    }
    out[pos] = '\0';
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size() - 1};
};

}  // namespace internal

// For "status IN (...)": e.g. kFailureCountSql is "'failed','blocked','stuck'".
inline constexpr std::string_view kClaimableSql = internal::SqlList<kClaimableStatuses>::value;
inline constexpr std::string_view kInFlightSql = internal::SqlList<kInFlightStatuses>::value;
inline constexpr std::string_view kQueueDepthSql =
    internal::SqlList<kQueueDepthStatuses>::value;
inline constexpr std::string_view kFailureCountSql =
    internal::SqlList<kFailureCountStatuses>::value;
inline constexpr std::string_view kConsentFinalizingSql =
    internal::SqlList<kConsentFinalizingStatuses>::value;
inline constexpr std::string_view kCancellableSql =
    internal::SqlList<kCancellableStatuses>::value;
inline constexpr std::string_view kRetryableByOperatorSql =
    internal::SqlList<kRetryableByOperatorStatuses>::value;
inline constexpr std::string_view kMarkableSql = internal::SqlList<kMarkableStatuses>::value;
inline constexpr std::string_view kClearedWithoutListSql =
    internal::SqlList<kClearedWithoutListStatuses>::value;
inline constexpr std::string_view kShownAsErrorSql =
    internal::SqlList<kShownAsErrorStatuses>::value;
inline constexpr std::string_view kClosedToCallbacksSql =
    internal::SqlList<kClosedToCallbacksStatuses>::value;
inline constexpr std::string_view kDeliveryErrorSql =
    internal::SqlList<kDeliveryErrorStatuses>::value;

static_assert(kFailureCountSql == "'failed','blocked','stuck'");

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_ITEM_H_
