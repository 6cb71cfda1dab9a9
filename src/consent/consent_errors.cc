#include "consent/consent_errors.h"

namespace lw {

Status errManualSMSOptOut() { return makeError(ErrorKind::kManualSMSOptOut, kManualSMSOptOutText); }
Status errPendingOptOut() { return makeError(ErrorKind::kPendingOptOut, kPendingOptOutText); }
Status errNotOptedIn() { return makeError(ErrorKind::kNotOptedIn, kNotOptedInText); }

namespace {
bool lockedOut(const ConsentEligibility& e) {
  return e.ManuallyOptedOut || e.BlockedReason == "manual_sms_opt_out";
}
}  // namespace

std::string blockedErrorText(const ConsentEligibility& e) {
  return lockedOut(e) ? kManualSMSOptOutText : kNotOptedInText;
}

Status blockedError(const ConsentEligibility& e) {
  return lockedOut(e) ? errManualSMSOptOut() : errNotOptedIn();
}

}  // namespace lw
