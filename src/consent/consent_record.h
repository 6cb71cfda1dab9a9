// The consent record as the API shows it, and the sending decision folded
// into it: pure functions of one stored sms_consent_numbers row.
#ifndef LARK_WIRE_CONSENT_CONSENT_RECORD_H_
#define LARK_WIRE_CONSENT_CONSENT_RECORD_H_

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/json.h"

namespace lw {

inline constexpr char kBlockedManualOptOut[] = "manual_sms_opt_out";
inline constexpr char kBlockedNotOptedIn[] = "not_opted_in";
inline constexpr char kActionTextStart[] =
    "User must text START to the Brellix SMS number before SMS can be sent again.";
inline constexpr char kActionEnableSms[] =
    "User must enable SMS messaging in settings before messages can be sent.";

using NullableString = std::optional<std::string>;
using NullableTime = std::optional<absl::Time>;

// One stored consent row.
struct ConsentColumns {
  std::string status;
  std::string source;
  absl::Time last;
  absl::Time created;
  absl::Time updated;
  NullableTime inAt;
  NullableTime outAt;
  bool manuallyOptedOut = false;
  NullableString optOutSource;
  NullableString optInSource;
  NullableString lastSid;
  NullableString lastKeyword;
  NullableString userRef;
  NullableString accountRef;
  NullableString tenantRef;
  NullableString version;
  NullableString text;
  NullableString audit;  // audit_metadata as JSON text
};

// The sending decision for one number.
struct ConsentEligibility {
  std::string status;
  bool manuallyOptedOut = false;
  bool canSendSms = false;
  std::string blockedReason;
  std::string requiredUserAction;
};

Json nullableString(const NullableString& v);
Json nullableTime(const NullableTime& v);

// The consent record: 23 keys, with the eligibility decision folded in.
Json consentResponse(const std::string& phone, const ConsentColumns& c);

// The decision as read back from a record made by consentResponse.
ConsentEligibility eligibilityOf(const Json& record);

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_RECORD_H_
