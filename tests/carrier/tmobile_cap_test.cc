#include "carrier/tmobile_cap.h"

#include <string>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "support/loopback.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::lw::testing::TestDatabase;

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
      {"T-Mobile USA, Inc.", "other_carrier"},  // the hyphen stays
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
    EXPECT_EQ(formatPacific(p->reset), c.reset);
  }
  // 07:30 UTC on the 16th of January is still the 15th in Los Angeles.
  absl::Time utc = absl::FromCivil(absl::CivilMinute(2024, 1, 16, 7, 30), absl::UTCTimeZone());
  EXPECT_EQ(pacificDayAndReset(utc)->day, "2024-01-15");
}

class TMobileCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    app_ = makeApp(2000);
  }

  static std::unique_ptr<App> makeApp(int64_t cap) {
    Config cfg = testing::testConfig();
    cfg.tmobileDailyCap = cap;
    return testing::makeTestApp(cfg);
  }

  static QueueItem item(const std::string& carrier, const std::string& kind = "",
                        int64_t estimate = 1) {
    QueueItem it;
    it.id = "q-" + carrier;
    it.messageId = "m-" + carrier;
    it.to = "+14155550700";
    it.carrier = carrier;
    it.carrierUsageKind = kind;
    it.estimatedSegments = estimate;
    return it;
  }

  Json usage() {
    StatusOr<Json> u = app_->tmobileUsage();
    EXPECT_TRUE(u.ok()) << errorText(u.status());
    return u.ok() ? *u : Json();
  }

  std::unique_ptr<App> app_;
};

TEST_F(TMobileCapTest, CapBoundary) {
  app_->recordTMobileUsageEvent(item("T Mobile"), "sent", 1999, "", "");
  EXPECT_FALSE(*app_->wouldExceedTMobileCap(1));
  EXPECT_TRUE(*app_->wouldExceedTMobileCap(2));
  app_->recordTMobileUsageEvent(item("T Mobile"), "sent", 1, "", "");
  EXPECT_TRUE(*app_->wouldExceedTMobileCap(0));  // counted as one
  Json u = usage();
  EXPECT_EQ(u["current_tmobile_used_segments"], 2000);
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 100.0);
}

TEST_F(TMobileCapTest, UsageSplitByKindAndEventType) {
  app_->recordTMobileUsageEvent(item("Sprint", "", 3), "sent", 0, "", "");  // estimate used
  app_->recordTMobileUsageEvent(item("", ""), "sent", 4, "", "");             // unknown
  app_->recordTMobileUsageEvent(item("Verizon"), "sent", 5, "", "");          // not recorded
  app_->recordTMobileUsageEvent(item("Verizon"), "cap_blocked", 2, "",
                                "T-Mobile daily segment cap would be exceeded");
  app_->recordTMobileUsageEvent(item("T Mobile"), "cap_blocked", 2, "", "");
  app_->recordTMobileUsageEvent(item("T Mobile"), "twilio_cap_error", 1, "30022", "cap");
  // An unknown-carrier item whose send names T-Mobile counts with that kind.
  app_->recordTMobileUsageEvent(item("", "known_tmobile"), "sent", 7, "", "");
  // Yesterday's events do not count today.
  TestDatabase::get().must(
      "INSERT INTO sms_tmobile_usage_events (phone_to, carrier_usage_kind, segments, "
      "event_type, pacific_day) VALUES ('+1', 'known_tmobile', 500, 'sent', ?)",
      {absl::FormatCivilTime(absl::CivilDay(2020, 1, 1))});

  Json u = usage();
  EXPECT_EQ(u.size(), 9u);
  EXPECT_EQ(u["current_tmobile_used_segments"], 10);
  EXPECT_EQ(u["unknown_carrier_used_segments"], 4);
  EXPECT_EQ(u["blocked_messages"], 2);
  EXPECT_EQ(u["twilio_daily_cap_rate_limit_errors"], 1);
  EXPECT_EQ(u["configured_tmobile_daily_segment_cap"], 2000);
  EXPECT_EQ(u["remaining_tmobile_segments"], 1990);
  EXPECT_DOUBLE_EQ(u["percent_used"].get<double>(), 0.5);
  EXPECT_EQ(u["reset_time_pacific"], formatPacific(pacificDayAndReset()->reset));
  EXPECT_EQ(u["usage_basis"],
            "known T-Mobile/Sprint/MetroPCS carrier usage is counted against the cap; "
            "unknown-carrier usage is tracked separately");

  SqlResult rows = TestDatabase::get().must(
      "SELECT message_id, carrier, carrier_usage_kind, segments, twilio_error_code, "
      "twilio_error_message FROM sms_tmobile_usage_events WHERE pacific_day = ? ORDER BY id",
      {pacificDayAndReset()->day});
  ASSERT_EQ(rows.rows.size(), 6u);
  EXPECT_EQ(rows.rows[0].i64("segments"), 3);
  EXPECT_EQ(rows.rows[1].str("carrier_usage_kind"), "unknown_carrier");
  EXPECT_TRUE(rows.rows[1].isNull("carrier"));
  EXPECT_EQ(rows.rows[1].str("message_id"), "m-");
  EXPECT_EQ(rows.rows[2].str("carrier_usage_kind"), "other_carrier");
  EXPECT_TRUE(rows.rows[3].isNull("twilio_error_code"));
  EXPECT_TRUE(rows.rows[3].isNull("twilio_error_message"));
  EXPECT_EQ(rows.rows[4].str("twilio_error_code"), "30022");
}

TEST_F(TMobileCapTest, OverCapReport) {
  app_->recordTMobileUsageEvent(item("T Mobile"), "sent", 2500, "", "");
  Json u = usage();
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 100.0);
}

TEST(TMobileCapOff, ZeroCapNeedsNoDatabase) {
  // A database nobody listens on: the cap test must not ask it.
  testing::ReservedPort closed;
  for (int64_t cap : {0, -5}) {
    Config cfg = testing::testConfig();
    cfg.databaseDsn =
        "lark_wire@tcp(127.0.0.1:" + std::to_string(closed.port()) + ")/lark_wire";
    cfg.tmobileDailyCap = cap;
    auto app = testing::makeTestApp(cfg);
    StatusOr<bool> exceeded = app->wouldExceedTMobileCap(10);
    ASSERT_TRUE(exceeded.ok());
    EXPECT_FALSE(*exceeded);
    app->cfg.tmobileDailyCap = 2000;
    EXPECT_FALSE(app->wouldExceedTMobileCap(10).ok());
  }
}

TEST_F(TMobileCapTest, ZeroCapReport) {
  app_ = makeApp(0);
  app_->recordTMobileUsageEvent(item("T Mobile"), "sent", 5, "", "");
  Json u = usage();
  EXPECT_EQ(u["current_tmobile_used_segments"], 5);
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 0.0);
}

TEST_F(TMobileCapTest, LastKnownCarrier) {
  TestDatabase& db = TestDatabase::get();
  const char* insert =
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, carrier, updated_at) "
      "VALUES (?, ?, ?, ?, 'x', ?, ?)";
  const absl::Time now = absl::Now();
  db.must(insert, {std::string("old"), std::string("inbound"), std::string("+14155550800"),
                   std::string("+15550000000"), std::string("Sprint"), now - absl::Hours(2)});
  db.must(insert, {std::string("mid"), std::string("outbound"), std::string(""),
                   std::string("+14155550800"), std::string("Verizon"), now - absl::Hours(1)});
  db.must(insert, {std::string("new"), std::string("outbound"), std::string(""),
                   std::string("+14155550800"), std::string(""), now});
  db.must(insert, {std::string("newer"), std::string("outbound"), std::string(""),
                   std::string("+14155550800"), SqlParam(SqlNull{}), now + absl::Seconds(1)});
  EXPECT_EQ(app_->lastKnownCarrier("+14155550800"), "Verizon");
  EXPECT_EQ(app_->lastKnownCarrier("+14155550899"), "");
}

}  // namespace
}  // namespace lw
