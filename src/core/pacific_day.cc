/*
 * Converts an instant to its Los Angeles calendar day and that day's end; a failed zone load is an
 * error for the day but not for the formatter.
 */
#include "core/pacific_day.h"

#include "absl/time/civil_time.h"

namespace lw {
namespace {

constexpr char kPacificZone[] = "America/Los_Angeles";

StatusOr<absl::TimeZone> pacificZone() {
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(kPacificZone, &tz)) {
    return absl::NotFoundError(std::string("unknown time zone ") + kPacificZone);
  }
  return tz;
}

}  // namespace

StatusOr<PacificDay> pacificDayAndReset(absl::Time now) {
  StatusOr<absl::TimeZone> tz = pacificZone();
  if (!tz.ok()) return tz.status();
  // Stepping by civil day, not 24 hours, keeps the reset at midnight when a clock change makes the
  // day 23 or 25 hours long.
  absl::CivilDay today = absl::ToCivilDay(now, *tz);
  // Los Angeles changes its clocks at 02:00, so midnight always exists.
  return PacificDay{absl::FormatCivilTime(today), absl::FromCivil(today + 1, *tz)};
}

std::string formatPacific(absl::Time t) {
  StatusOr<absl::TimeZone> tz = pacificZone();
  // In the UTC fallback the offset reads +00:00, so the text still names the right instant.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, tz.ok() ? *tz : absl::UTCTimeZone());
}

}  // namespace lw
