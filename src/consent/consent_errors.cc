/*
 * Makes the fixed consent refusals, and for a blocked number lets one test choose both the text
 * and the error kind so the two agree.
 */
#include "consent/consent_errors.h"

namespace lw {

Status errManualSmsOptOut() { return makeError(ErrorKind::kManualSmsOptOut, kManualSmsOptOutText); }
Status errPendingOptOut() { return makeError(ErrorKind::kPendingOptOut, kPendingOptOutText); }
Status errNotOptedIn() { return makeError(ErrorKind::kNotOptedIn, kNotOptedInText); }

namespace {
// Either sign is enough; the literal has to stay equal to kBlockedManualOptOut.
bool lockedOut(const ConsentEligibility& e) {
  return e.manuallyOptedOut || e.blockedReason == "manual_sms_opt_out";
}
}  // namespace

std::string blockedErrorText(const ConsentEligibility& e) {
  return lockedOut(e) ? kManualSmsOptOutText : kNotOptedInText;
}

Status blockedError(const ConsentEligibility& e) {
  return lockedOut(e) ? errManualSmsOptOut() : errNotOptedIn();
}

}  // namespace lw
