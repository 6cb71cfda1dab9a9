/*
 * Checks how a carrier's name is sorted into one of three usage kinds, and how a moment maps to
 * its Pacific calendar day and the midnight that ends it. Both tests walk through tables of cases
 * and use no database. The moments are passed in, so the results do not depend on when the tests
 * run.
 */
#include "carrier/tmobile_cap.h"

#include <string>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"

namespace lw {
namespace {

// Case and spaces do not matter, and a known name may stand inside a longer one, as in "Metro by
// T-Mobile".
TEST(CarrierUsageKind, Names) {
  const struct {
    std::string carrier;
    std::string want;
  } cases[] = {
      {"", "unknown_carrier"},
      {"   ", "unknown_carrier"},
      {"T Mobile", "known_tmobile"},
      {"t mobile usa, inc.", "known_tmobile"},
      {"TMOBILE", "known_tmobile"},
      {"Sprint Spectrum", "known_tmobile"},
      {"SPRINT", "known_tmobile"},
      {"MetroPCS", "known_tmobile"},
      {"Metro by T-Mobile", "known_tmobile"},
      // Carriers list themselves with the hyphen: still T-Mobile.
      {"T-Mobile USA, Inc.", "known_tmobile"},
      {"t-mobile", "known_tmobile"},
      {"T-MOBILE US", "known_tmobile"},
      {"T\tMobile", "other_carrier"},           // only U+0020 is removed
      {"Verizon Wireless", "other_carrier"},
      {"AT&T", "other_carrier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carrierUsageKind(c.carrier), c.want) << c.carrier;
  }
}

absl::Time pacific(int y, int m, int d, int hh, int mm) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone("America/Los_Angeles", &tz));
  return absl::FromCivil(absl::CivilMinute(y, m, d, hh, mm), tz);
}

TEST(PacificDayAndReset, DayAndNextMidnight) {
  const struct {
    std::string name;
    absl::Time at;
    std::string day;
    std::string reset;
  } cases[] = {
      {"winter", pacific(2024, 1, 15, 12, 0), "2024-01-15", "2024-01-16T00:00:00-08:00"},
      {"summer", pacific(2024, 7, 4, 9, 30), "2024-07-04", "2024-07-05T00:00:00-07:00"},
      {"daylight saving starts", pacific(2024, 3, 10, 1, 0), "2024-03-10",
       "2024-03-11T00:00:00-07:00"},
      {"daylight saving ends", pacific(2024, 11, 3, 12, 0), "2024-11-03",
       "2024-11-04T00:00:00-08:00"},
      {"23:59", pacific(2024, 2, 29, 23, 59), "2024-02-29", "2024-03-01T00:00:00-08:00"},
      {"00:01 next day", pacific(2024, 3, 1, 0, 1), "2024-03-01", "2024-03-02T00:00:00-08:00"},
      {"year end", pacific(2024, 12, 31, 22, 0), "2024-12-31", "2025-01-01T00:00:00-08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<PacificDay> p = pacificDayAndReset(c.at);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->day, c.day);
    // The offset in the text is that of the reset, not of the starting moment. On 10 March 2024,
    // 01:00 is still at -08:00 but the next midnight is at -07:00, 22 hours later instead of 23.
    EXPECT_EQ(formatPacific(p->reset), c.reset);
  }
  // 07:30 UTC on the 16th of January is still the 15th in Los Angeles.
  absl::Time utc = absl::FromCivil(absl::CivilMinute(2024, 1, 16, 7, 30), absl::UTCTimeZone());
  EXPECT_EQ(pacificDayAndReset(utc)->day, "2024-01-15");
}

}  // namespace
}  // namespace lw
