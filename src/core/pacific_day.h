// The calendar day of the America/Los_Angeles zone, by which the T-Mobile
// segment cap counts, and its next midnight.
#ifndef LARK_WIRE_CORE_PACIFIC_DAY_H_
#define LARK_WIRE_CORE_PACIFIC_DAY_H_

#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/errors.h"

namespace lw {

struct PacificDay {
  std::string day;   // "YYYY-MM-DD" in America/Los_Angeles
  absl::Time reset;  // 00:00 of the next day there
};

// The Pacific day containing `now`; fails only when the zone cannot load.
StatusOr<PacificDay> pacificDayAndReset(absl::Time now);
inline StatusOr<PacificDay> pacificDayAndReset() { return pacificDayAndReset(absl::Now()); }

// RFC 3339 text with the zone's offset and no fraction, e.g.
// "2024-03-11T00:00:00-07:00".
std::string formatPacific(absl::Time t);

}  // namespace lw

#endif  // LARK_WIRE_CORE_PACIFIC_DAY_H_
