// Carrier classification and the fixed error of the T-Mobile daily segment
// cap. The Pacific day it counts by is in core/pacific_day.h, the usage
// queries are CarrierUsage's (carrier_usage.h).
#ifndef LARK_WIRE_CARRIER_TMOBILE_CAP_H_
#define LARK_WIRE_CARRIER_TMOBILE_CAP_H_

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/pacific_day.h"

namespace lw {

// The newest carrier stored for a number in either direction. One ordered
// probe per direction instead of an OR: each reads the (phone, updated_at,
// carrier) index backwards and stops at the first row with a carrier, so the
// cost does not grow with the number's history. Parameters: phone, phone.
inline constexpr char kLastKnownCarrierSql[] =
    "SELECT carrier FROM ("
    "(SELECT carrier, updated_at FROM sms_messages WHERE phone_to = ? "
    "AND carrier IS NOT NULL AND carrier <> '' ORDER BY updated_at DESC LIMIT 1) UNION ALL "
    "(SELECT carrier, updated_at FROM sms_messages WHERE phone_from = ? "
    "AND carrier IS NOT NULL AND carrier <> '' ORDER BY updated_at DESC LIMIT 1)"
    ") AS latest ORDER BY updated_at DESC LIMIT 1";

inline constexpr char kKnownTMobile[] = "known_tmobile";
inline constexpr char kOtherCarrier[] = "other_carrier";
inline constexpr char kUnknownCarrier[] = "unknown_carrier";

inline constexpr char kUsageEventSent[] = "sent";
inline constexpr char kUsageEventCapBlocked[] = "cap_blocked";
inline constexpr char kUsageEventTwilioCapError[] = "twilio_cap_error";

inline constexpr char kTMobileCapExceededText[] =
    "T-Mobile daily segment cap would be exceeded";

// The error of kind ErrorKind::kTMobileCapExceeded.
Status errTMobileCapExceeded();

// "known_tmobile" for T-Mobile (with or without its hyphen, any case),
// Sprint and MetroPCS names, "unknown_carrier" for an empty name, else
// "other_carrier". Spaces are ignored.
std::string carrierUsageKind(std::string_view carrier);

}  // namespace lw

#endif  // LARK_WIRE_CARRIER_TMOBILE_CAP_H_
