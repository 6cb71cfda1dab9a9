#include "worker/outcomes.h"

#include <algorithm>
#include <optional>

#include "absl/time/clock.h"
#include "carrier/tmobile_cap.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

constexpr char kRetryBlockingFallback[] = "retry-blocking Twilio error";

// Twilio's "unsubscribed recipient": the person texted STOP to the sender.
bool isUnsubscribedError(std::string_view code) { return trimSpace(code) == "21610"; }

// A callback as it is copied onto the rows, with its place in the status
// order: the queue row's step may be "stuck" for a hard error code, the
// message row's is what Twilio's status word stands for.
DeliveryUpdate deliveryUpdateOf(const StatusCallback& c) {
  DeliveryUpdate update{.sid = c.sid,
                        .status = c.status,
                        .errorCode = c.errorCode,
                        .errorMessage = c.errorMessage,
                        .segments = c.segments,
                        .carrier = c.carrier,
                        .carrierUsageKind = carrierUsageKind(c.carrier)};
  const QueueMapping mapped = queueStatusFromTwilio(c.status, c.errorCode);
  update.queueStatus = mapped.status;
  update.hard = mapped.hard;
  update.messageStep = queueStatusFromTwilio(c.status, "").status;
  if (mapped.hard) {
    const auto& labels = hardTwilioErrorCodes();
    auto label = labels.find(c.errorCode);
    update.stuckReason = firstNonEmpty(
        {c.errorMessage, label != labels.end() ? label->second : "", kRetryBlockingFallback});
  }
  return update;
}

}  // namespace

bool isNonRetryableQueueItem(const QueueItem& item) {
  return toLower(trimSpace(item.source)).find("verification") != std::string::npos;
}

absl::Duration Outcomes::retryDelay(int64_t attempt) const {
  if (attempt <= 0 || retrySchedule_.empty()) return absl::Minutes(1);
  size_t index = static_cast<size_t>(attempt - 1);
  if (index >= retrySchedule_.size()) index = retrySchedule_.size() - 1;
  return retrySchedule_[index];
}

// ---- Sent -----------------------------------------------------------------

bool Outcomes::sent(QueueItem& item, const TwilioSent& sent, absl::Time at) {
  if (!recordSent(item, sent, at)) return false;
  sends_.labels({"sent"}).inc();
  mirrorSent(item, at);
  return true;
}

bool Outcomes::recordSent(QueueItem& item, const TwilioSent& sent, absl::Time at) {
  const int64_t segments = sent.segments < 1 ? item.estimatedSegments : sent.segments;
  if (!sent.carrier.empty()) {
    item.carrier = sent.carrier;
    item.carrierUsageKind = carrierUsageKind(sent.carrier);
  }
  const SentRecord record{.sentAt = at,
                          .sid = sent.sid,
                          .segments = segments,
                          .carrier = sent.carrier,
                          .carrierUsageKind = item.carrierUsageKind};
  // The usage commits with the record: the segments the send held become
  // "sent" on the day they were held, and a crash cannot keep one without
  // the other.
  auto usage = [&](Conn& c, const CapHold& released) {
    return carrier_.sentUsageIn(c, item, segments, released);
  };
  Settled settled = Settled::kMovedOn;
  Status written = recordRetry_.untilCommitted([&]() -> Status {
    StatusOr<Settled> recorded = queue_.recordSent(item, record, usage);
    if (!recorded.ok()) return recorded.status();
    settled = *recorded;
    return absl::OkStatus();
  });
  if (!written.ok()) {
    logf("record send of queue item %s (Twilio SID %s) given up at stop: %s; it stays sending "
         "and is reconciled with Twilio at the next start",
         item.id, sent.sid, logSafe(errorText(written)));
    return false;
  }
  if (settled == Settled::kMovedOn) {
    lostRace(item, "sent");
    return true;
  }
  // Also when an earlier try had committed and only its answer was lost:
  // what follows the record has not run yet.
  afterSidStored(item, sent);
  return true;
}

void Outcomes::lostRace(const QueueItem& item, const char* write) {
  settleLostRaces_.labels({write}).inc();
  logf("record %s for queue item %s: the attempt's row has moved on; nothing changed", write,
       item.id);
}

void Outcomes::mirrorSent(const QueueItem& item, absl::Time at) {
  const std::string createdAt = formatTime(at);
  mirror_.insertSmsLog("metadata", Json{{"message_id", item.messageId},
                                        {"queue_id", item.id},
                                        {"status", "sent"},
                                        {"phone_to", item.to},
                                        {"created_at", createdAt}});
  mirror_.insertSmsLog("activity", Json{{"activity", "outbound_sent"},
                                        {"message_id", item.messageId},
                                        {"queue_id", item.id},
                                        {"phone_e164", item.to},
                                        {"status", "sent"},
                                        {"source", "twilio"},
                                        {"created_at", createdAt}});
}

// ---- Failed and refused ---------------------------------------------------

namespace {

// The gate's refusals that are about the number or the content (see
// refusalCode), as opposed to a read that failed, an attempt taken over or
// a retry-blocking Twilio error.
bool isBlockingRefusal(const std::string& code) {
  for (const char* other : {"", "failed_to_update", "moved_on", "hard_twilio_error"}) {
    if (code == other) return false;
  }
  return true;
}

}  // namespace

void Outcomes::sendFailed(const QueueItem& item, const Status& failure) {
  const std::string error = errorText(failure);
  const std::string code = twilioErrorCode(failure);
  const std::string twilioMessage = twilioErrorMessage(failure);
  sendErrors_.labels({twilioCodeLabel(code)}).inc();
  if (isUnsubscribedError(code)) {
    markManualOptOutFromTwilioError(item, code, firstNonEmpty({twilioMessage, error}));
  }
  if (isNonRetryableQueueItem(item)) {
    sends_.labels({"failed"}).inc();
    failForGood(item, kQueueSending, error, code, twilioMessage, isHardTwilioError(code));
    return;
  }
  if (isHardTwilioError(code)) {
    sends_.labels({"stuck"}).inc();
    park(item, error, code, firstNonEmpty({twilioMessage, error}), true);
  } else {
    // retryLater parks the item once its attempts are used up.
    sends_.labels({item.attempts + 1 < item.maxAttempts ? "retry" : "stuck"}).inc();
    retryLater(item, error, code, twilioMessage, false);
  }
  if (isTMobileCapError(code)) {
    carrier_.recordEvent(item, kUsageEventTwilioCapError, item.estimatedSegments, code,
                         firstNonEmpty({twilioMessage, error}));
  }
}

void Outcomes::refused(const QueueItem& item, const std::string& reason, const std::string& code) {
  sends_.labels({"refused"}).inc();
  // A failed read or a retry-blocking error is no refusal of the number:
  // the item is parked (or failed) as stuck would be.
  const std::string blocked = isBlockingRefusal(code) ? code : "";
  if (isNonRetryableQueueItem(item)) {
    failForGood(item, kQueueSending, reason, "", "", false, Persist::kUntilCommitted, blocked);
  } else {
    park(item, reason, "", "", false, blocked);
  }
}

void Outcomes::expired(const QueueItem& item) {
  sends_.labels({std::string(kQueueExpired)}).inc();
  Settled settled = Settled::kMovedOn;
  Status written = recordRetry_.untilCommitted([&]() -> Status {
    StatusOr<Settled> recorded = queue_.recordExpired(item);
    if (!recorded.ok()) return recorded.status();
    settled = *recorded;
    return absl::OkStatus();
  });
  if (!written.ok()) {
    // Never posted, so the stale recovery finds nothing at Twilio, queues
    // it again, and the next claim ends it expired.
    logf("record expiry of queue item %s given up at stop: %s; it stays sending", item.id,
         logSafe(errorText(written)));
    return;
  }
  if (settled == Settled::kMovedOn) return lostRace(item, "expired");
  finalizer_.finalize(item.id, std::string(kQueueExpired));
  mirrorFailure(item, "outbound_expired", kQueueExpired, std::string(kExpiredText));
}

bool Outcomes::record(const QueueItem& item, std::string_view expected,
                      const FailureRecord& failure, Persist persist) {
  Settled settled = Settled::kMovedOn;
  auto write = [&]() -> Status {
    StatusOr<Settled> recorded = queue_.recordFailure(item, expected, failure);
    if (!recorded.ok()) return recorded.status();
    settled = *recorded;
    return absl::OkStatus();
  };
  Status written =
      persist == Persist::kUntilCommitted ? recordRetry_.untilCommitted(write) : write();
  // A callback's follow-ups run as they always did, written or not.
  if (!written.ok() && persist == Persist::kOnce) return true;
  if (!written.ok()) {
    logf("record %s for queue item %s given up at stop: %s; it stays %s", failure.status,
         item.id, logSafe(errorText(written)), expected);
    return false;
  }
  if (settled == Settled::kMovedOn) {
    lostRace(item, "failure");
    return false;
  }
  return true;
}

void Outcomes::parkUnknownOutcome(const QueueItem& item, const std::string& why) {
  sends_.labels({"stuck"}).inc();
  const bool recorded = record(item, item.status,
                               {.status = kQueueStuck,
                                .error = why,
                                .stuckReason = FailureRecord::StuckReason::kError,
                                .nextAttempt = FailureRecord::NextAttempt::kKeep,
                                .keepCapHold = true});
  if (!recorded) return;
  finalizer_.finalize(item.id, std::string(kQueueStuck));
  mirrorFailure(item, "outbound_stuck", kQueueStuck, why);
}

void Outcomes::outcomeUnknown(const QueueItem& item, const std::string& error) {
  logf("send of queue item %s: outcome unknown (%s); Twilio's message list decides before any "
       "new attempt",
       item.id, logSafe(error));
  StatusOr<Settled> noted = queue_.noteOutcomeUnknown(item, error);
  if (!noted.ok()) {
    logf("note unknown outcome of queue item %s: %s", item.id, logSafe(errorText(noted.status())));
  } else if (*noted == Settled::kMovedOn) {
    lostRace(item, "unknown");
  }
}

void Outcomes::retryLater(const QueueItem& item, const std::string& error, const std::string& code,
                          const std::string& twilioMessage, bool hard) {
  const int64_t attempt = item.attempts + 1;
  const std::string_view status = attempt < item.maxAttempts ? kQueuePendingRetry : kQueueStuck;
  // The reason is written only when the item is parked; a retry keeps the
  // column as it was.
  const bool recorded =
      record(item, kQueueSending,
             {.status = status,
              .error = error,
              .twilioCode = code,
              .twilioMessage = firstNonEmpty({twilioMessage, error}),
              .hard = hard,
              .stuckReason = status == kQueueStuck ? FailureRecord::StuckReason::kError
                                                   : FailureRecord::StuckReason::kKeep,
              .nextAttempt = FailureRecord::NextAttempt::kAt,
              .nextAttemptAt = absl::Now() + retryDelay(attempt)});
  if (!recorded) return;
  if (status == kQueueStuck) finalizer_.finalize(item.id, std::string(status));
  mirrorFailure(item, "outbound_send_failed", status, error);
}

void Outcomes::failForGood(const QueueItem& item, std::string_view expected,
                           const std::string& error, const std::string& code,
                           const std::string& twilioMessage, bool hard, Persist persist,
                           const std::string& blockedReason) {
  const bool recorded = record(item, expected,
                               {.status = kQueueFailed,
                                .error = error,
                                .twilioCode = code,
                                .twilioMessage = firstNonEmpty({twilioMessage, error}),
                                .hard = hard,
                                .stuckReason = FailureRecord::StuckReason::kClear,
                                .nextAttempt = FailureRecord::NextAttempt::kNow,
                                .blockedReason = blockedReason},
                               persist);
  if (!recorded) return;
  finalizer_.finalize(item.id, std::string(kQueueFailed));
  mirrorFailure(item, "outbound_send_failed", kQueueFailed, error);
}

void Outcomes::park(const QueueItem& item, const std::string& error, const std::string& code,
                    const std::string& twilioMessage, bool hard,
                    const std::string& blockedReason) {
  const bool recorded = record(item, kQueueSending,
                               {.status = kQueueStuck,
                                .error = error,
                                .twilioCode = code,
                                .twilioMessage = firstNonEmpty({twilioMessage, error}),
                                .hard = hard,
                                .stuckReason = FailureRecord::StuckReason::kError,
                                .nextAttempt = FailureRecord::NextAttempt::kKeep,
                                .blockedReason = blockedReason});
  if (!recorded) return;
  finalizer_.finalize(item.id, std::string(kQueueStuck));
  mirrorFailure(item, "outbound_stuck", kQueueStuck, error);
}

void Outcomes::mirrorFailure(const QueueItem& item, const char* activity, std::string_view status,
                             const std::string& error) {
  mirror_.insertSmsLog("activity", Json{{"activity", activity},
                                        {"message_id", item.messageId},
                                        {"queue_id", item.id},
                                        {"phone_e164", item.to},
                                        {"status", status},
                                        {"error_message", error},
                                        {"created_at", formatTime(absl::Now())}});
}

void Outcomes::lockUnlessLocked(const QueueItem& item, const std::string& code,
                                const std::string& message) {
  StatusOr<ConsentEligibility> now = consent_.eligibility(item.to);
  // A repeat finds the lock set and writes no second history row; a failed
  // read writes it (a second lock is harmless, a missing one is not).
  if (now.ok() && now->manuallyOptedOut) return;
  markManualOptOutFromTwilioError(item, code, message);
}

void Outcomes::markManualOptOutFromTwilioError(const QueueItem& item, const std::string& code,
                                               const std::string& message) {
  Status written = consent_.write({.phone = item.to,
                                   .status = "out",
                                   .source = "manual_sms_keyword",
                                   .audit = Json{{"queue_id", item.id},
                                                 {"message_id", item.messageId},
                                                 {"twilio_error_code", code},
                                                 {"twilio_error_message", message},
                                                 {"source", "twilio_21610_backfill"}},
                                   .manualOptOut = true,
                                   .optOutSource = "twilio_21610",
                                   .lastKeyword = "STOP"});
  if (!written.ok()) {
    logf("mark manual opt-out from Twilio 21610 for queue %s: %s", item.id,
         logSafe(errorText(written)));
    return;
  }
  mirror_.insertSmsLog("activity", Json{{"activity", "manual_sms_opt_out_backfilled"},
                                        {"message_id", item.messageId},
                                        {"queue_id", item.id},
                                        {"phone_e164", item.to},
                                        {"status", "out"},
                                        {"source", "twilio_21610"},
                                        {"created_at", formatTime(absl::Now())}});
}

// ---- Delivery status callbacks --------------------------------------------

void Outcomes::afterSidStored(const QueueItem& item, const TwilioSent& sent) {
  // A callback Twilio was answered 200 for is applied even when the
  // database fails right now (a cluster node lost after the record).
  Status applied = recordRetry_.untilCommitted(
      [&]() -> Status { return applyEarlyCallbacks(sent.sid, item.messageId); });
  if (!applied.ok()) {
    logf("apply early status callbacks of queue item %s (Twilio SID %s) given up at stop: %s",
         item.id, sent.sid, logSafe(errorText(applied)));
  }
  if (!sent.statusCallbackRequested) finalizer_.finalizeSentWithoutCallbacks(item.id);
}

Status Outcomes::applyEarlyCallbacks(const std::string& sid, const std::string& messageId) {
  StatusOr<std::vector<EarlyDeliveryEvent>> events = queue_.earlyDeliveryEvents(sid);
  if (!events.ok()) return events.status();
  for (const EarlyDeliveryEvent& event : *events) {
    // Applied before it is linked: the callback's own request may apply it
    // at this moment too, which changes nothing twice.
    if (Status s = applyCallback(statusCallbackFromPayload(event.rawPayload)); !s.ok()) return s;
    if (StatusOr<bool> linked = queue_.claimDeliveryEvent(event.id, messageId); !linked.ok()) {
      return linked.status();
    }
  }
  return absl::OkStatus();
}

Status Outcomes::applyDeliveryStatus(const StatusCallback& c) {
  StatusOr<std::optional<std::string>> messageId = queue_.messageIdForSid(c.sid);
  if (!messageId.ok()) return messageId.status();
  StatusOr<uint64_t> event =
      queue_.recordDeliveryEvent(messageId->value_or(""), deliveryUpdateOf(c), c.rawPayload);
  if (!event.ok()) return event.status();
  mirror_.insertSmsLog("delivery", Json{{"message_id", *messageId ? Json(**messageId) : Json()},
                                        {"twilio_message_sid", c.sid},
                                        {"status", c.status},
                                        {"error_code", c.errorCode},
                                        {"error_message", c.errorMessage},
                                        {"created_at", formatTime(absl::Now())}});
  if (!*messageId) {
    // Twilio can call back before the worker has stored the SID. The event
    // waits for it (applyEarlyCallbacks), unless the SID was stored while
    // the event was being written: then whoever links the event applies it.
    StatusOr<std::optional<std::string>> now = queue_.messageIdForSid(c.sid);
    if (!now.ok()) return now.status();
    if (!*now) return absl::OkStatus();
    StatusOr<bool> claimed = queue_.claimDeliveryEvent(*event, **now);
    if (!claimed.ok()) return claimed.status();
    if (!*claimed) return absl::OkStatus();
  }
  return applyCallback(c);
}

Status Outcomes::applyCallback(const StatusCallback& c) {
  const DeliveryUpdate update = deliveryUpdateOf(c);
  StatusOr<DeliveryApplied> applied = queue_.applyDeliveryStatus(update);
  if (!applied.ok()) {
    logf("apply delivery status %s for %s: %s", c.status, c.sid,
         logSafe(errorText(applied.status())));
    return applied.status();
  }
  // Twilio's 21610 says the person unsubscribed: the number is locked
  // whatever the callback did to the rows (it may come after "undelivered"
  // or "delivered", or twice).
  if (isUnsubscribedError(c.errorCode)) {
    if (std::optional<QueueItem> item = queue_.itemForSid(c.sid)) {
      lockUnlessLocked(*item, c.errorCode, c.errorMessage);
    }
  }
  if (applied->moved()) {
    if (update.hard && applied->queueMoved) {
      // The item was just parked by this callback.
      std::optional<QueueItem> item = queue_.itemForSid(c.sid);
      if (item && isNonRetryableQueueItem(*item)) {
        failForGood(*item, kQueueStuck, update.stuckReason, c.errorCode, c.errorMessage, true,
                    Persist::kOnce);
      }
    }
    if (isTMobileCapError(c.errorCode)) {
      if (std::optional<QueueItem> item = queue_.itemForSid(c.sid)) {
        carrier_.recordEvent(*item, kUsageEventTwilioCapError,
                             std::max(item->estimatedSegments, c.segments), c.errorCode,
                             c.errorMessage);
      }
    }
  }
  // A repeat changes nothing, but a consent change an earlier callback
  // could not settle gets another try.
  if (!applied->queueId.empty() && isConsentFinalizing(applied->queueStatus)) {
    finalizer_.finalize(applied->queueId, applied->queueStatus);
  }
  return absl::OkStatus();
}

}  // namespace lw
