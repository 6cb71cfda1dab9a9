#include "worker/pre_send_check.h"

#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "intake/analysis.h"

namespace lw {

RetrySafetyResult PreSendCheck::check(const QueueItem& item) {
  if (item.hardError) return {"message has retry-blocking Twilio error", "hard_twilio_error"};
  StatusOr<ConsentEligibility> eligibility = consent_.eligibility(item.to);
  if (!eligibility.ok()) return {errorText(eligibility.status()), "failed_to_update"};
  if (eligibility->manuallyOptedOut) {
    return {errorText(errManualSmsOptOut()), "manual_sms_opt_out"};
  }
  if (!item.bypassOptIn && !eligibility->canSendSms) {
    return {errorText(blockedError(*eligibility)), eligibility->blockedReason};
  }
  if (!item.bypassOptIn && finalizer_.hasPending(item.to, "out", item.id)) {
    return {errorText(errPendingOptOut()), "pending_opt_out"};
  }
  if (std::optional<ValidationError> invalid = validateOutboundContent(item.body)) {
    return {invalid->reason, "invalid_content"};
  }
  QueueItem usageItem = item;
  if (usageItem.carrierUsageKind.empty()) {
    usageItem.carrierUsageKind = carrierUsageKind(item.carrier);
  }
  if (usageItem.carrierUsageKind == kKnownTMobile) {
    StatusOr<bool> exceeded = carrier_.wouldExceedCap(item.estimatedSegments);
    if (!exceeded.ok()) return {errorText(exceeded.status()), "failed_to_update"};
    if (*exceeded) {
      const std::string text = errorText(errTMobileCapExceeded());
      carrier_.recordEvent(usageItem, kUsageEventCapBlocked, item.estimatedSegments, "", text);
      return {text, "cap_limit"};
    }
  }
  return {};
}

}  // namespace lw
