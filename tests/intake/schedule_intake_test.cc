// The schedule fields of a send request, and the T-Mobile cap counted on
// the Pacific day a scheduled send goes out.
#include <memory>
#include <string>

#include "core/pacific_day.h"
#include "gtest/gtest.h"
#include "intake/intake.h"
#include "intake/schedule.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

// Fixed, so cases one second either side of a limit give the same result whenever the test runs.
const absl::Time kNow = absl::FromUnixSeconds(1781600000);  // a fixed "now"

// A negative duration gives a time in the past. The zone changes only how the instant is written,
// offset included, not the instant itself.
std::string at(absl::Duration fromNow, absl::TimeZone zone = absl::UTCTimeZone()) {
  return absl::FormatTime(absl::RFC3339_full, kNow + fromNow, zone);
}

// Cases sit on both sides of a limit: exactly 35 days ahead is accepted, one second more is
// refused. 35 days is 35 * 86400 = 3024000 seconds, the same ceiling validity_seconds has.
TEST(ReadSchedule, AcceptsAndRefusesAsDocumented) {
  const absl::TimeZone pacific = absl::FixedTimeZone(-8 * 3600);
  struct Case {
    Json request;
    std::string error;  // "" when accepted
  } cases[] = {
      {Json::object(), ""},
      {{{"send_at", at(absl::Hours(1), pacific)}}, ""},
      {{{"send_at", at(absl::Hours(24 * 35))}}, ""},
      {{{"send_at", at(absl::Hours(24 * 35) + absl::Seconds(1))}},
       "send_at must be at most 35 days ahead"},
      {{{"send_at", at(-absl::Seconds(1))}}, "send_at must be in the future"},
      {{{"send_at", "2026-12-16T09:30:00"}},
       "send_at must be an RFC 3339 time with an offset, such as 2026-12-16T09:30:00-08:00"},
      {{{"send_at", "tomorrow"}},
       "send_at must be an RFC 3339 time with an offset, such as 2026-12-16T09:30:00-08:00"},
      {{{"expire_at", at(-absl::Seconds(1))}}, "expire_at must be in the future"},
      {{{"send_at", at(absl::Hours(2))}, {"expire_at", at(absl::Hours(1))}},
       "expire_at must be after send_at"},
      {{{"expire_at", at(absl::Hours(1))}, {"validity_seconds", 60}},
       "give expire_at or validity_seconds, not both"},
      {{{"validity_seconds", 0}}, "validity_seconds must be a whole number from 1 to 3024000"},
      {{{"priority", "urgent"}}, "priority must be \"high\" or \"normal\""},
      {{{"priority", "high"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    StatusOr<Schedule> s = readSchedule(c.request, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.status();
    } else {
      EXPECT_TRUE(isKind(s.status(), ErrorKind::kInvalidInput)) << s.status();
      EXPECT_EQ(errorText(s.status()), c.error);
    }
  }
  // With both fields given, the validity runs from send_at: 3600 + 90 puts the expiry 3690 seconds
  // after kNow, not 90.
  StatusOr<Schedule> s =
      readSchedule({{"send_at", at(absl::Hours(1))}, {"validity_seconds", 90}, {"priority", "high"}},
                   kNow);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s->sendAt, kNow + absl::Hours(1));
  EXPECT_EQ(*s->expireAt, kNow + absl::Hours(1) + absl::Seconds(90)) << "counted from send_at";
  EXPECT_TRUE(s->highPriority);
}

// The result is 0 both for no expiry and for one outside 1 to 36000 whole seconds. Fractions are
// dropped, so 999 ms gives 0 and 1500 ms gives 1. A longer expiry is not cut down to the maximum:
// 36001 gives 0.
TEST(TwilioValiditySeconds, OnlyWithinTwilioRange) {
  EXPECT_EQ(twilioValiditySeconds(std::nullopt, kNow), 0);
  EXPECT_EQ(twilioValiditySeconds(kNow + absl::Milliseconds(999), kNow), 0);
  EXPECT_EQ(twilioValiditySeconds(kNow + absl::Milliseconds(1500), kNow), 1);
  EXPECT_EQ(twilioValiditySeconds(kNow + absl::Seconds(36000), kNow), 36000);
  EXPECT_EQ(twilioValiditySeconds(kNow + absl::Seconds(36001), kNow), 0);
}

struct IntakeUnderTest : testing::Stores {
  // Uses the inherited cfg and stores, which are ready once the base is built; c is already moved
  // from.
  explicit IntakeUnderTest(Config c)
      : Stores(std::move(c)), intake(cfg.maxRetries, *pool, queue, gate, carrier, mirror) {}
  Intake intake;
};

// The cap is counted on the Pacific day of send_at: a send due just after
// the next Pacific midnight is refused when that day is full, whatever
// today holds, and accepted when only today is full.
TEST(ScheduledCap, CountsOnTheSendDay) {
  TestDatabase::get().reset();
  Config cfg = testing::testConfig();
  // Matches the 3 segments that fill records, so a filled day has no room for even a one-segment
  // message.
  cfg.tmobileDailyCap = 3;
  IntakeUnderTest t(cfg);
  const std::string phone = "+14155550410";
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status) VALUES (?, 'in')", {phone});
  // The real clock, not kNow: queueOutbound is passed no current time, so the days filled here
  // must be the ones it will see.
  StatusOr<PacificDay> today = pacificDayAndReset(absl::Now());
  ASSERT_TRUE(today.ok());
  // reset is the Pacific midnight that ends today, so a minute later falls on the next Pacific
  // day.
  const absl::Time justAfterMidnight = today->reset + absl::Minutes(1);
  StatusOr<PacificDay> nextDay = pacificDayAndReset(justAfterMidnight);
  ASSERT_TRUE(nextDay.ok());
  // If both times fell on one day, the two halves of the test would fill the same day and prove
  // nothing.
  ASSERT_NE(nextDay->day, today->day);
  auto fill = [](const std::string& day) {
    TestDatabase::get().must(
        "INSERT INTO sms_carrier_daily_usage (usage_day, carrier_usage_kind, event_type, "
        "segments, events) VALUES (?, 'known_tmobile', 'sent', 3, 3)",
        {day});
  };
  // The carrier in the metadata makes the message count as T-Mobile without any earlier message
  // from the number. The short body is one segment, and nullopt means send now.
  auto send = [&](std::optional<absl::Time> sendAt) {
    return t.intake.queueOutbound({.to = phone,
                                   .body = "reminder",
                                   .source = "api",
                                   .metadata = {{"carrier", "T-Mobile"}},
                                   .schedule = {.sendAt = sendAt}});
  };

  fill(nextDay->day);
  StatusOr<Json> refused = send(justAfterMidnight);
  EXPECT_TRUE(isKind(refused.status(), ErrorKind::kTMobileCapExceeded)) << refused.status();
  EXPECT_TRUE(send(std::nullopt).ok()) << "today still has room";

  // Swaps the situation round: the next day is emptied and today filled, so both answers must
  // flip.
  TestDatabase::get().must("DELETE FROM sms_carrier_daily_usage");
  fill(today->day);
  EXPECT_TRUE(isKind(send(std::nullopt).status(), ErrorKind::kTMobileCapExceeded));
  StatusOr<Json> accepted = send(justAfterMidnight);
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  EXPECT_EQ(accepted->value("send_at", ""), formatTime(justAfterMidnight));
}

}  // namespace
}  // namespace lw
