// The consent record and the pieces of the consent store that need no
// database. The reads and the write are App methods (consent_store.cc).
#ifndef LARK_WIRE_CONSENT_CONSENT_STORE_H_
#define LARK_WIRE_CONSENT_CONSENT_STORE_H_

#include <optional>
#include <string>
#include <string_view>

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

// One stored consent row as read by getConsent.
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

Json nullableString(const NullableString& v);
Json nullableTime(const NullableTime& v);

// The consent record: 23 keys, with the eligibility decision folded in.
Json consentResponse(const std::string& phone, const ConsentColumns& c);

// True for the queue statuses that apply a deferred consent change; the
// status is trimmed and lower-cased first.
bool isConsentFinalizingQueueStatus(std::string_view status);

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_STORE_H_
