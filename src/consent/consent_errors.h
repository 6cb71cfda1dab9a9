// Fixed consent errors shared with every sender, and the refusal for a
// number that may not be sent to.
#ifndef LARK_WIRE_CONSENT_CONSENT_ERRORS_H_
#define LARK_WIRE_CONSENT_CONSENT_ERRORS_H_

#include <string>

#include "consent/consent_record.h"
#include "core/errors.h"

namespace lw {

inline constexpr char kManualSmsOptOutText[] =
    "This number manually opted out by SMS. The user must text START to the Brellix SMS "
    "number before SMS messages can be sent again.";
inline constexpr char kPendingOptOutText[] =
    "This number has a pending SMS opt-out request and cannot receive additional messages.";
inline constexpr char kNotOptedInText[] =
    "This number is not opted in to receive SMS messages. The user must enable SMS messaging "
    "in settings before messages can be sent.";

// Kind ErrorKind::kManualSMSOptOut.
Status errManualSmsOptOut();
// Kind ErrorKind::kPendingOptOut.
Status errPendingOptOut();
// Kind ErrorKind::kNotOptedIn.
Status errNotOptedIn();

// The refusal text for a number whose eligibility forbids sending.
std::string blockedErrorText(const ConsentEligibility& e);
// The same as an error: errManualSMSOptOut() for a locked number, else
// errNotOptedIn(). Ask only when canSendSms is false.
Status blockedError(const ConsentEligibility& e);

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_ERRORS_H_
