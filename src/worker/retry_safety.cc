// The pre-send check: whether a claimed or retried item may still be sent.
#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "core/app.h"
#include "intake/analysis.h"

namespace lw {

// The first check that refuses decides, and an empty result means the item may go. A failed read
// of the eligibility or the cap refuses too, as "failed_to_update", so nothing is sent on missing
// information.
RetrySafetyResult App::retrySafety(const QueueItem& item) {
  if (item.HardError) return {"message has retry-blocking Twilio error", "hard_twilio_error"};
  StatusOr<ConsentEligibility> eligibility = getConsentEligibility(item.To);
  if (!eligibility.ok()) return {errorText(eligibility.status()), "failed_to_update"};
  if (eligibility->ManuallyOptedOut) {
    return {errorText(errManualSMSOptOut()), "manual_sms_opt_out"};
  }
  // BypassOptIn waives this check and the pending opt-out below, but not the manual opt-out above.
  if (!item.BypassOptIn && !eligibility->CanSendSMS) {
    return {errorText(blockedError(*eligibility)), eligibility->BlockedReason};
  }
  if (!item.BypassOptIn && hasPendingConsentFinalization(item.To, "out", item.ID)) {
    return {errorText(errPendingOptOut()), "pending_opt_out"};
  }
  if (std::optional<ValidationError> invalid = validateOutboundContent(item.Body)) {
    return {invalid->Reason, "invalid_content"};
  }
  // The item is const, so a missing usage kind is derived from its carrier on a copy, which the
  // blocked event then carries.
  QueueItem usageItem = item;
  if (usageItem.CarrierUsageKind.empty()) {
    usageItem.CarrierUsageKind = carrierUsageKind(item.Carrier);
  }
  // Items of another kind skip the cap lookup.
  if (usageItem.CarrierUsageKind == kKnownTMobile) {
    StatusOr<bool> exceeded = wouldExceedTMobileCap(item.EstimatedSegments);
    if (!exceeded.ok()) return {errorText(exceeded.status()), "failed_to_update"};
    if (*exceeded) {
      const std::string text = errorText(errTMobileCapExceeded());
      recordTMobileUsageEvent(usageItem, kUsageEventCapBlocked, item.EstimatedSegments, "", text);
      return {text, "cap_limit"};
    }
  }
  return {};
}

std::string App::retrySafetyFailure(const QueueItem& item) { return retrySafety(item).reason; }

}  // namespace lw
