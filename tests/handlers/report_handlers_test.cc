// Status, limits and usage reports.
#include <memory>
#include <string>

#include "carrier/carrier_usage.h"
#include "gtest/gtest.h"
#include "storage/queue_store.h"
#include "handlers/seed.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::makeTestApp;
using testing::seedQueueItem;
using testing::testConfig;
using testing::TestDatabase;

// Builds an App from a chosen Config, asks its internal report endpoints for JSON, and checks the
// answers against that configuration and the rows in the test database. The get helper adds the
// internal path prefix, checks the status code and hands back the parsed body, while the status
// test also looks at the raw text. The tests share one database, which is reset before each of
// them. Settings must be filled in before makeTestApp is called, since that is where the App
// receives them.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { TestDatabase::get().reset(); }

  // A wrong status is recorded with EXPECT and the body is still parsed, because the ASSERT macros
  // cannot be used in a function that returns a value. The message carries target and body, so a
  // failure inside a loop can be traced to its request.
  static Json get(App& app, const std::string& target, int wantStatus = 200) {
    HttpResponse w = callInternal(app, "GET", "/api/internal" + target);
    EXPECT_EQ(w.status, wantStatus) << target << ": " << w.body;
    return bodyJson(w);
  }
};

TEST_F(ReportsTest, IntegrationStatus) {
  Config cfg = testConfig();
  cfg.scheme = "http";
  cfg.host = "127.0.0.1";
  cfg.port = "3230";
  cfg.publicBaseUrl = "";
  cfg.queueRatePerSecond = 4;
  cfg.globalMps = 4;
  // 9 and 1234 differ from the other numbers set here, so a report that mixed up these fields
  // would fail below.
  cfg.globalSegmentMps = 9;
  cfg.tmobileDailyCap = 1234;
  std::unique_ptr<App> app = makeTestApp(cfg);
  ASSERT_NE(app, nullptr);
  HttpResponse w = callInternal(*app, "GET", "/api/internal/status");
  ASSERT_EQ(w.status, 200) << w.body;
  // Keys in ascending order, the worker record in its own field order.
  EXPECT_EQ(w.body.find("{\"database_connected\":true,\"global_mps\":4,"), 0u) << w.body;
  // Order is checked on the raw text, because looking up keys in the parsed object says nothing
  // about where they stood.
  EXPECT_NE(w.body.find("\"worker\":{\"state\":"), std::string::npos) << w.body;
  Json body = bodyJson(w);
  // The exact count catches a field added to or dropped from the report even when no line below
  // names it.
  EXPECT_EQ(body.size(), 12u);
  EXPECT_EQ(body["service"], "lark-wire");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["schema_version"], 4);
  // The URL is put together from the scheme, host and port set above; the empty public base URL is
  // reported as empty, not replaced by this one.
  EXPECT_EQ(body["listen_url"], "http://127.0.0.1:3230");
  EXPECT_EQ(body["public_base_url"], "");
  EXPECT_EQ(body["queue_rate_limit_per_sec"], 4);
  EXPECT_EQ(body["global_segment_mps"], 9);
  EXPECT_EQ(body["tmobile_daily_segment_cap"], 1234);
  EXPECT_EQ(body["twilio_configured"], true);
  EXPECT_TRUE(body["worker"].contains("queue_depth"));
  EXPECT_TRUE(body["worker"].contains("current_queue_id"));
}

TEST_F(ReportsTest, TwilioConfigured) {
  struct Case {
    const char* sid;
    const char* token;
    const char* messagingSid;
    const char* sender;
    bool want;
  };
  // Configured means an account SID, a token and at least one of messaging SID or sender number.
  // The third row has both ways to send but no token, so it is false.
  const Case cases[] = {
      {"AC1", "tok", "", "+15550000000", true},
      {"AC1", "tok", "MG1", "", true},
      {"AC1", "", "MG1", "+15550000000", false},
      {"", "tok", "MG1", "+15550000000", false},
      {"AC1", "tok", "", "", false},
  };
  for (const Case& c : cases) {
    Config cfg = testConfig();
    cfg.twilioAccountSid = c.sid;
    cfg.twilioAuthToken = c.token;
    cfg.twilioMessagingSid = c.messagingSid;
    cfg.twilioSenderNumber = c.sender;
    std::unique_ptr<App> app = makeTestApp(cfg);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(get(*app, "/status")["twilio_configured"], c.want)
        << c.sid << "/" << c.token << "/" << c.messagingSid << "/" << c.sender;
  }
}

TEST_F(ReportsTest, StatusWithTheDatabaseDown) {
  // This row goes into the reachable test database, not the one the app is pointed at. Had the app
  // counted there, queued_count would be 1 instead of 0.
  seedQueueItem("q-1", "queued");
  Config cfg = testConfig();
  // Nothing listens on port 1: every connection is refused at once.
  cfg.databaseDsn = "lark_wire@tcp(127.0.0.1:1)/lark_wire";
  std::unique_ptr<App> app = makeTestApp(cfg);
  ASSERT_NE(app, nullptr);
  // The helper expects 200 here: a lost database is reported inside the answer and does not fail
  // the request.
  Json body = get(*app, "/status");
  EXPECT_EQ(body["database_connected"], false);
  EXPECT_EQ(body["status"], "ok");
  for (const char* count : {"queued_count", "processing_count", "failed_count", "queue_depth",
                            "stuck_count", "pending_retry_count"}) {
    EXPECT_EQ(body["worker"][count], 0) << count;
  }
}

TEST_F(ReportsTest, LimitsWithTheCapOff) {
  Config cfg = testConfig();
  cfg.tmobileDailyCap = 0;
  cfg.globalMps = 2;
  cfg.globalSegmentMps = 5;
  std::unique_ptr<App> app = makeTestApp(cfg);
  ASSERT_NE(app, nullptr);
  Json body = get(*app, "/limits");
  EXPECT_EQ(body.size(), 7u);
  EXPECT_EQ(body["global_mps"], 2);
  EXPECT_EQ(body["global_segment_mps"], 5);
  EXPECT_EQ(body["tmobile_daily_segment_cap"], 0);
  EXPECT_EQ(body["content_policy"],
            Json({{"embedded_links_allowed", true}, {"embedded_phone_numbers_allowed", false}}));
  EXPECT_EQ(body["tmobile_warning_thresholds"], Json::array({50, 80, 95, 100}));
  EXPECT_TRUE(body["worker"].is_object());
  const Json& usage = body["tmobile_usage"];
  EXPECT_EQ(usage["configured_tmobile_daily_segment_cap"], 0) << usage.dump();
  // With a cap of 0 there is nothing to divide by, so the percentage has to come back as 0.
  EXPECT_EQ(usage["percent_used"], 0) << usage.dump();
}

TEST_F(ReportsTest, UsageReportIsTheCarrierReport) {
  // The day is UTC shifted back eight hours: an event at 05:00 UTC on the 2nd is dated the 1st.
  TestDatabase::get().must(
      "INSERT INTO sms_tmobile_usage_events (phone_to, carrier_usage_kind, segments, "
      "event_type, pacific_day) VALUES ('+14155550100', 'known_tmobile', 3, 'sent', "
      "DATE(CONVERT_TZ(UTC_TIMESTAMP(), '+00:00', '-08:00')))");
  std::unique_ptr<App> app = makeTestApp();
  ASSERT_NE(app, nullptr);
  // The carrier component's own report, on the same database and cap.
  std::unique_ptr<Pool> pool = testing::testPool(testConfig());
  QueueStore queue(*pool);
  CarrierUsage carrier(*pool, queue, testConfig().tmobileDailyCap);
  StatusOr<Json> want = carrier.usage();
  ASSERT_TRUE(want.ok()) << errorText(want.status());
  Json body = get(*app, "/usage/tmobile");
  // reset_time_pacific is computed per call; everything else must agree.
  body.erase("reset_time_pacific");
  Json expected = *want;
  expected.erase("reset_time_pacific");
  EXPECT_EQ(body, expected);
  // Only the copy lost reset_time_pacific, so want still has its full set of fields to count
  // against.
  EXPECT_EQ(get(*app, "/limits")["tmobile_usage"].size(), want->size());
}

}  // namespace
}  // namespace lw
