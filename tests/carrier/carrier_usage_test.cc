// CarrierUsage against a real database: the cap, the usage report and the
// last known carrier.
#include "carrier/carrier_usage.h"

#include <memory>
#include <string>

#include "absl/time/civil_time.h"
#include "carrier/tmobile_cap.h"
#include "gtest/gtest.h"
#include "support/loopback.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::lw::testing::TestDatabase;

class TMobileCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    pool_ = testing::testPool(testing::testConfig());
    usage_ = std::make_unique<CarrierUsage>(*pool_, 2000);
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
    StatusOr<Json> u = usage_->usage();
    EXPECT_TRUE(u.ok()) << errorText(u.status());
    return u.ok() ? *u : Json();
  }

  std::unique_ptr<Pool> pool_;
  std::unique_ptr<CarrierUsage> usage_;
};

TEST_F(TMobileCapTest, CapBoundary) {
  usage_->recordEvent(item("T Mobile"), "sent", 1999, "", "");
  EXPECT_FALSE(*usage_->wouldExceedCap(1));
  EXPECT_TRUE(*usage_->wouldExceedCap(2));
  usage_->recordEvent(item("T Mobile"), "sent", 1, "", "");
  EXPECT_TRUE(*usage_->wouldExceedCap(0));  // counted as one
  Json u = usage();
  EXPECT_EQ(u["current_tmobile_used_segments"], 2000);
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 100.0);
}

TEST_F(TMobileCapTest, UsageSplitByKindAndEventType) {
  usage_->recordEvent(item("Sprint", "", 3), "sent", 0, "", "");  // estimate used
  usage_->recordEvent(item("", ""), "sent", 4, "", "");           // unknown
  usage_->recordEvent(item("Verizon"), "sent", 5, "", "");        // not recorded
  usage_->recordEvent(item("Verizon"), "cap_blocked", 2, "",
                      "T-Mobile daily segment cap would be exceeded");
  usage_->recordEvent(item("T Mobile"), "cap_blocked", 2, "", "");
  usage_->recordEvent(item("T Mobile"), "twilio_cap_error", 1, "30022", "cap");
  // An unknown-carrier item whose send names T-Mobile counts with that kind.
  usage_->recordEvent(item("", "known_tmobile"), "sent", 7, "", "");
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
  usage_->recordEvent(item("T Mobile"), "sent", 2500, "", "");
  Json u = usage();
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 100.0);
}

TEST(TMobileCapOff, ZeroCapNeedsNoDatabase) {
  // A database nobody listens on: the cap test must not ask it.
  testing::ReservedPort closed;
  Config cfg = testing::testConfig();
  cfg.databaseDsn = "lark_wire@tcp(127.0.0.1:" + std::to_string(closed.port()) + ")/lark_wire";
  std::unique_ptr<Pool> pool = testing::testPool(cfg);
  for (int64_t cap : {0, -5}) {
    CarrierUsage off(*pool, cap);
    StatusOr<bool> exceeded = off.wouldExceedCap(10);
    ASSERT_TRUE(exceeded.ok());
    EXPECT_FALSE(*exceeded);
  }
  CarrierUsage on(*pool, 2000);
  EXPECT_FALSE(on.wouldExceedCap(10).ok());
}

TEST_F(TMobileCapTest, ZeroCapReport) {
  usage_ = std::make_unique<CarrierUsage>(*pool_, 0);
  usage_->recordEvent(item("T Mobile"), "sent", 5, "", "");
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
  EXPECT_EQ(usage_->lastKnownCarrier("+14155550800"), "Verizon");
  EXPECT_EQ(usage_->lastKnownCarrier("+14155550899"), "");
}

}  // namespace
}  // namespace lw
