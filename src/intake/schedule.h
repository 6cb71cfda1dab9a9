// When a message may go and how urgent it is: the send_at, expire_at,
// validity_seconds and priority fields of a send request, read and checked
// the same way for the single route and for each item of a batch.
#ifndef LARK_WIRE_INTAKE_SCHEDULE_H_
#define LARK_WIRE_INTAKE_SCHEDULE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "core/errors.h"
#include "core/json.h"

namespace lw {

// How far ahead a send may be scheduled.
inline constexpr absl::Duration kMaxScheduleAhead = absl::Hours(24 * 35);

struct Schedule {
  std::optional<absl::Time> sendAt;    // nullopt: at once
  std::optional<absl::Time> expireAt;  // nullopt: never expires
  bool highPriority = false;
};

// Reads the fields from a request object (absent fields keep the
// defaults). send_at and expire_at are RFC 3339 times with an offset;
// send_at must be after `now` and at most kMaxScheduleAhead ahead;
// validity_seconds (1 or more) counts from send_at, or from `now` without
// one; only one of expire_at and validity_seconds; the expiry must come
// after the send; priority is "high" or "normal". Anything else is a
// kInvalidInput error that names the field and the reason.
StatusOr<Schedule> readSchedule(const Json& request, absl::Time now);

// The validity period to hand Twilio for a send posted at `now`: the whole
// seconds left before `expireAt`, when they fall in Twilio's range (1 to
// 36,000); 0 (none) otherwise.
int64_t twilioValiditySeconds(const std::optional<absl::Time>& expireAt, absl::Time now);

}  // namespace lw

#endif  // LARK_WIRE_INTAKE_SCHEDULE_H_
