/*
 * Turns a message and the stored consent into one verdict, and a verdict into an error or a short
 * code. decideIn, decide and decideForPost read consent through decideOn, while decideWithIn takes
 * it from what readManyIn collected in the same transaction; both ways end in judge, so the order
 * of the checks lives in one place. A failed read becomes a kLookupFailed verdict, except in
 * readManyIn, which returns the status itself. decideForPost goes on to hold segments, after its
 * own transaction has ended.
 */
#include "intake/send_gate.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "core/pacific_day.h"

namespace lw {
namespace {

constexpr char kAttemptMovedOnText[] = "the send attempt was taken over";
// Said instead of the database's own text, which may quote values.
constexpr char kLookupFailedText[] = "the send decision could not be read from the database";

GateVerdict refused(Refusal r) {
  GateVerdict v;
  v.refusal = r;
  return v;
}

// Starts a fresh verdict that keeps the failed status for refusalError; consent that judge had
// already copied into its own verdict is not carried over.
GateVerdict lookupFailed(Status error) {
  GateVerdict v = refused(Refusal::kLookupFailed);
  v.lookupError = std::move(error);
  return v;
}

// A usage kind stored with the message wins over one derived from the carrier. judge and
// noteCapRefusal both ask here, so the event names the kind the cap check used.
std::string usageKindOf(const SendCandidate& s) {
  return s.carrierUsageKind.empty() ? carrierUsageKind(s.carrier) : s.carrierUsageKind;
}

}  // namespace

// Leaves sendAt unset, so a cap check on the result counts against the day of the current moment.
SendCandidate candidateOf(const QueueItem& item) {
  return SendCandidate{.queueId = item.id,
                       .messageId = item.messageId,
                       .to = item.to,
                       .body = item.body,
                       .bypassOptIn = item.bypassOptIn,
                       .segments = item.estimatedSegments,
                       .carrier = item.carrier,
                       .carrierUsageKind = item.carrierUsageKind};
}

Status refusalError(const GateVerdict& v) {
  switch (v.refusal) {
    case Refusal::kNone:
      return absl::OkStatus();
    case Refusal::kManualOptOut:
      return errManualSmsOptOut();
    case Refusal::kNotOptedIn:
      return blockedError(v.eligibility);
    case Refusal::kPendingOptOut:
      return errPendingOptOut();
    case Refusal::kInvalidContent:
      // judge sets `invalid` with this refusal; the fixed text covers a verdict built without it.
      return v.invalid ? validationStatus(*v.invalid)
                       : makeError(ErrorKind::kInvalidContent, "invalid content");
    case Refusal::kCapExceeded:
      return errTMobileCapExceeded();
    // A default Status is OK, so returning an unset lookupError as it is would report a refusal as
    // success.
    case Refusal::kLookupFailed:
      // Kept as the error of the caller's failure (a 503 or 500 answer
      // says nothing of it), with a fixed text where it is shown.
      return v.lookupError.ok() ? absl::UnavailableError(kLookupFailedText) : v.lookupError;
    case Refusal::kAttemptMovedOn:
      return absl::AbortedError(kAttemptMovedOnText);
    case Refusal::kExpired:
      return absl::DeadlineExceededError(std::string(kExpiredText));
  }
  // A Refusal added without a case above ends here as an internal error, and refusalCode answers
  // it with "failed_to_update".
  return absl::InternalError("unknown refusal");
}

std::string refusalCode(const GateVerdict& v) {
  switch (v.refusal) {
    case Refusal::kNone:
      return "";
    case Refusal::kManualOptOut:
      return kBlockedManualOptOut;
    case Refusal::kNotOptedIn:
      // An empty reason is replaced, because "" is the code of an allowed message.
      return v.eligibility.blockedReason.empty() ? kBlockedNotOptedIn
                                                 : v.eligibility.blockedReason;
    case Refusal::kPendingOptOut:
      return "pending_opt_out";
    case Refusal::kInvalidContent:
      return "invalid_content";
    case Refusal::kCapExceeded:
      return "cap_limit";
    case Refusal::kLookupFailed:
      return "failed_to_update";
    case Refusal::kAttemptMovedOn:
      return "moved_on";
    case Refusal::kExpired:
      return std::string(kQueueExpired);
  }
  return "failed_to_update";
}

GateVerdict SendGate::decideOn(Conn& c, const SendCandidate& s, CapUse cap) {
  StatusOr<ConsentRead> read = consent_.readForSend(c, s.to);
  if (!read.ok()) return lookupFailed(read.status());
  return judge(
      s, *read,
      [&] { return queue_.hasPendingConsentChange(c, s.to, "out", s.queueId); },
      [&]() -> StatusOr<bool> {
        // Answering false lets judge pass the cap step without a query; decideForPost uses this
        // because it holds the segments afterwards.
        if (cap == CapUse::kSkip) return false;
        return carrier_.wouldExceedCap(c, s.segments, s.sendAt.value_or(absl::Now()));
      });
}

GateVerdict SendGate::judge(const SendCandidate& s, const ConsentRead& read,
                            absl::FunctionRef<StatusOr<bool>()> pendingOptOut,
                            absl::FunctionRef<StatusOr<bool>()> capExceeded) {
  GateVerdict v;
  v.eligibility = read.eligibility;
  v.consentLastChange = read.lastChange;
  // Returns a copy of `v`, so the consent and any content error filled in so far travel with the
  // refusal.
  auto refuse = [&v](Refusal r) {
    v.refusal = r;
    return v;
  };
  if (v.eligibility.manuallyOptedOut) return refuse(Refusal::kManualOptOut);
  if (!s.bypassOptIn) {
    if (!v.eligibility.canSendSms) {
      // The reason can name the manual opt-out even when the flag tested above is unset; both then
      // give the same refusal, and so the same error and code.
      return refuse(v.eligibility.blockedReason == kBlockedManualOptOut ? Refusal::kManualOptOut
                                                                        : Refusal::kNotOptedIn);
    }
    // Reached only for a number that may be sent to, so one already refused costs no further read.
    StatusOr<bool> pending = pendingOptOut();
    if (!pending.ok()) return lookupFailed(pending.status());
    if (*pending) return refuse(Refusal::kPendingOptOut);
  }
  // Applies with bypass too, and comes before the cap so that a text refused for its content needs
  // no usage query.
  if (std::optional<ValidationError> invalid = validateOutboundContent(s.body)) {
    v.invalid = std::move(invalid);
    return refuse(Refusal::kInvalidContent);
  }
  if (usageKindOf(s) == kKnownTMobile) {
    StatusOr<bool> exceeded = capExceeded();
    if (!exceeded.ok()) return lookupFailed(exceeded.status());
    if (*exceeded) return refuse(Refusal::kCapExceeded);
  }
  return v;
}

StatusOr<GateReads> SendGate::readManyIn(Conn& c, std::vector<std::string> phones) {
  // std::unique drops only neighbouring duplicates, so the sort must come first: {b, a, b} becomes
  // {a, b, b}, then {a, b}.
  std::sort(phones.begin(), phones.end());
  phones.erase(std::unique(phones.begin(), phones.end()), phones.end());
  GateReads reads;
  StatusOr<absl::flat_hash_map<std::string, ConsentRead>> consent =
      consent_.readForSendMany(c, phones);
  if (!consent.ok()) return consent.status();
  reads.consent = *std::move(consent);
  StatusOr<absl::flat_hash_set<std::string>> pending =
      queue_.phonesWithPendingConsentChange(c, phones, "out");
  // The consent already read is dropped with the error, so the caller gets both sets or neither.
  // capExceeded starts empty and is filled by decideWithIn.
  if (!pending.ok()) return pending.status();
  reads.pendingOptOut = *std::move(pending);
  return reads;
}

GateVerdict SendGate::decideWithIn(Conn& c, GateReads& reads, const SendCandidate& s) {
  auto read = reads.consent.find(s.to);
  // A number left out of the readManyIn call is refused, not read late or taken as opted in.
  if (read == reads.consent.end()) {
    return lookupFailed(absl::InternalError("the number was not among those read"));
  }
  return judge(
      s, read->second, [&]() -> StatusOr<bool> { return reads.pendingOptOut.contains(s.to); },
      [&]() -> StatusOr<bool> {
        const absl::Time sendAt = s.sendAt.value_or(absl::Now());
        StatusOr<PacificDay> day = pacificDayAndReset(sendAt);
        if (!day.ok()) return day.status();
        // The answer depends on the send day and the message's size, so both form the key: two
        // 3-segment messages for one Pacific day share a query, while a 4-segment one for that day
        // makes its own.
        const std::string key = absl::StrCat(day->day, "/", s.segments);
        if (auto known = reads.capExceeded.find(key); known != reads.capExceeded.end()) {
          return known->second;
        }
        StatusOr<bool> exceeded = carrier_.wouldExceedCap(c, s.segments, sendAt);
        // A failed query is not remembered, so the next message with this key asks again.
        if (exceeded.ok()) reads.capExceeded[key] = *exceeded;
        return exceeded;
      });
}

GateVerdict SendGate::decideIn(Conn& c, const SendCandidate& s) {
  return decideOn(c, s, CapUse::kCheck);
}

GateVerdict SendGate::decide(const SendCandidate& s) {
  GateVerdict v;
  Status done = db_.withTx([&](Conn& c) -> Status {
    v = decideOn(c, s, CapUse::kCheck);
    // A refusal is an answer, not a failed transaction, so the body returns OK whatever `v` holds.
    return absl::OkStatus();
  });
  // A transaction that fails overrides `v`, even when it was allowed.
  if (!done.ok()) return lookupFailed(done);
  return v;
}

GateVerdict SendGate::decideForPost(QueueItem& item) {
  // Tested before the transaction opens, so an expired item takes no consent lock and no hold.
  if (isExpiredAt(item, absl::Now())) return refused(Refusal::kExpired);
  const SendCandidate s = candidateOf(item);
  GateVerdict v;
  Status done = db_.withTx([&](Conn& c) -> Status {
    v = decideOn(c, s, CapUse::kSkip);
    return absl::OkStatus();
  });
  if (!done.ok()) return lookupFailed(done);
  // Leaving here keeps a refused message from taking segments of the day's cap.
  if (!v.allowed()) return v;
  StatusOr<CapHoldResult> hold = carrier_.holdForSend(item);
  if (!hold.ok()) return lookupFailed(hold.status());
  switch (*hold) {
    // Both leave the verdict allowed: either the cap does not count this message or its segments
    // are now held.
    case CapHoldResult::kNotCounted:
    case CapHoldResult::kHeld:
      return v;
    case CapHoldResult::kExceeded:
      v.refusal = Refusal::kCapExceeded;
      return v;
    case CapHoldResult::kMovedOn:
      v.refusal = Refusal::kAttemptMovedOn;
      return v;
  }
  return v;
}

// Changes no verdict. The decide methods do not call it, so a caller that wants the event must do
// so itself.
void SendGate::noteCapRefusal(const SendCandidate& s) {
  carrier_.recordEvent(UsageSubject{.queueId = s.queueId,
                                    .messageId = s.messageId,
                                    .to = s.to,
                                    .carrier = s.carrier,
                                    .carrierUsageKind = usageKindOf(s),
                                    .estimatedSegments = s.segments},
                       kUsageEventCapBlocked, s.segments, "", kTMobileCapExceededText);
}

}  // namespace lw
