// The reports the operator console reads, and the queue listing's filters,
// against a real database.
#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/json.h"
#include "gtest/gtest.h"
#include "handlers/seed.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::seedQueueItem;
using testing::TestDatabase;

// These tests compare stored rows and exact counts, so the fixture never calls startWorker: a
// seeded queue item has to keep the status it was given until a request changes it.
class ConsoleReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    app_ = testing::makeTestApp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, which matters because call()
    // dereferences app_ without checking it.
    ASSERT_NE(app_, nullptr);
  }

  // The status check is an EXPECT, so on a mismatch the test goes on and the body is still parsed
  // and returned. wantStatus comes before body, so a request with a body has to spell out its 200.
  Json call(const std::string& method, const std::string& target, int wantStatus = 200,
            const std::string& body = "") {
    HttpResponse w = callInternal(*app_, method, "/api/internal" + target, body);
    EXPECT_EQ(w.status, wantStatus) << method << " " << target << ": " << w.body;
    return bodyJson(w);
  }

  // Keeps the order of the answer, so comparing the result also checks the sorting. An empty
  // listing arrives as null, not as an array, and becomes an empty vector.
  static std::vector<std::string> ids(const Json& items) {
    std::vector<std::string> out;
    if (items.is_array()) {
      for (const Json& item : items) out.push_back(item["id"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<App> app_;
};

TEST_F(ConsoleReportsTest, QueueCountsNameEveryStatus) {
  seedQueueItem("q1", "stuck");
  seedQueueItem("q2", "stuck");
  seedQueueItem("q3", "sent");
  Json counts = call("GET", "/queue/counts")["counts"];
  EXPECT_EQ(counts["stuck"], 2);
  EXPECT_EQ(counts["sent"], 1);
  // A status without rows must still be listed: a missing entry would read as null, which does not
  // equal 0.
  EXPECT_EQ(counts["queued"], 0);
  EXPECT_EQ(counts["expired"], 0);
  // The three seeded rows cover two statuses; the other ten entries have no rows behind them.
  EXPECT_EQ(counts.size(), 12u) << counts.dump();
}

TEST_F(ConsoleReportsTest, QueueListFiltersByNumberAndTimeAndPages) {
  // The last argument is the item's age in seconds, so by age the order, newest first, is other
  // (30), new (60), mid (3600), old (7200).
  seedQueueItem("old", "stuck", "+14155550100", 7200);
  seedQueueItem("mid", "stuck", "+14155550100", 3600);
  seedQueueItem("new", "queued", "+14155550100", 60);
  seedQueueItem("other", "stuck", "+14155550199", 30);
  // The cutoff is 90 minutes back, halfway between mid at 60 minutes and old at 120, so the time
  // the test takes to run cannot move a row across it.
  const std::string hourAgo = formatTime(absl::Now() - absl::Minutes(90));

  // The plus sign is sent as %2B because a bare + in a query string decodes to a space.
  EXPECT_EQ(ids(call("GET", "/queue?phone=%2B14155550100")["items"]),
            (std::vector<std::string>{"new", "mid", "old"}));
  // A number in US notation finds the rows stored in E.164 form, and the filters combine: new has
  // the right number but is queued, so it drops out.
  EXPECT_EQ(ids(call("GET", "/queue?phone=(415)%20555-0100&status=stuck")["items"]),
            (std::vector<std::string>{"mid", "old"}));
  EXPECT_EQ(ids(call("GET", "/queue?since=" + hourAgo)["items"]),
            (std::vector<std::string>{"other", "new", "mid"}));
  EXPECT_EQ(ids(call("GET", "/queue?until=" + hourAgo)["items"]), (std::vector<std::string>{"old"}));
  // Of other, new, mid, old, the offset skips other and the limit then takes the next two.
  EXPECT_EQ(ids(call("GET", "/queue?limit=2&offset=1")["items"]),
            (std::vector<std::string>{"new", "mid"}));
  // A page past the end is a 200 with null items, not an error.
  EXPECT_TRUE(call("GET", "/queue?offset=10")["items"].is_null());
  // A negative offset counts as 0, so the newest row comes back.
  EXPECT_EQ(ids(call("GET", "/queue?offset=-4&limit=1")["items"]), (std::vector<std::string>{"other"}));

  EXPECT_EQ(call("GET", "/queue?phone=12", 400)["error"],
            "phone number must be a valid E.164 or US number");
  // A filter that cannot be read is refused, not ignored; ignoring it would return the unfiltered
  // list. The 2024-13-01 below looks like a date but has month 13 and no time part.
  EXPECT_EQ(call("GET", "/queue?since=yesterday", 400)["error"], "since must be an RFC 3339 time");
  EXPECT_EQ(call("GET", "/queue?until=2024-13-01", 400)["error"], "until must be an RFC 3339 time");
}

TEST_F(ConsoleReportsTest, QueueItemActionsAreTheAuditTrailNewestFirst) {
  seedQueueItem("q1", "stuck");
  // An unknown item is a 404, while a known item that nobody has acted on is a 200 with null
  // items.
  EXPECT_EQ(call("GET", "/queue/nope/actions", 404)["error"], "queue item not found");
  EXPECT_TRUE(call("GET", "/queue/q1/actions")["items"].is_null());

  // The order matters: this moves the item from stuck to pending_retry, which the cancel below
  // then records as its before_status.
  call("POST", "/queue/q1/mark-pending-retry");
  call("DELETE", "/queue/q1", 200, R"({"reason": "customer asked"})");
  Json items = call("GET", "/queue/q1/actions")["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["action"], "cancel");
  EXPECT_EQ(items[0]["reason"], "customer asked");
  EXPECT_EQ(items[0]["before_status"], "pending_retry");
  EXPECT_EQ(items[0]["after_status"], "canceled");
  EXPECT_EQ(items[1]["action"], "mark_pending_retry");
  EXPECT_TRUE(items[1]["metadata"].is_object());
}

TEST_F(ConsoleReportsTest, ConsentHistoryRecordsEveryWriteWithTheLock) {
  const std::string phone = "%2B14155550123";
  EXPECT_TRUE(call("GET", "/consent/" + phone + "/history")["items"].is_null());
  call("PUT", "/consent/" + phone, 200, R"({"status": "in", "source": "signup_form", "send_confirmation": false})");
  // A STOP as the inbound path writes it, through the store itself.
  testing::Stores stores(testing::testConfig());
  // manualOptOut sets the lock that makes the opt-in below answer 403. The sid and keyword come
  // back from the history as inbound_message_sid and keyword.
  ASSERT_TRUE(stores.consent
                  .write({.phone = "+14155550123",
                          .status = "out",
                          .source = "manual_sms_keyword",
                          .manualOptOut = true,
                          .optOutSource = "manual_sms_keyword",
                          .lastInboundSid = "SMin1",
                          .lastKeyword = "STOP"})
                  .ok());
  // An opt-in through the API is refused while the lock holds: no history.
  call("PUT", "/consent/" + phone, 403, R"({"status": "in", "send_confirmation": false})");

  // Asked for in national form, the number is answered in the E.164 form it is stored under.
  Json body = call("GET", "/consent/4155550123/history");
  EXPECT_EQ(body["phone"], "+14155550123");
  Json items = body["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["previous_status"], "in");
  EXPECT_EQ(items[0]["status"], "out");
  EXPECT_EQ(items[0]["source"], "manual_sms_keyword");
  EXPECT_EQ(items[0]["manually_opted_out"], true);
  EXPECT_EQ(items[0]["keyword"], "STOP");
  EXPECT_EQ(items[0]["inbound_message_sid"], "SMin1");
  // The first write had no earlier status to record, so this is null.
  EXPECT_TRUE(items[1]["previous_status"].is_null());
  EXPECT_EQ(items[1]["status"], "in");
  EXPECT_EQ(items[1]["manually_opted_out"], false);

  EXPECT_EQ(call("GET", "/consent/12/history", 400)["error"],
            "phone number must be a valid E.164 or US number");
}

TEST_F(ConsoleReportsTest, SendsPerMinuteHasSixtyBucketsEndingNow) {
  TestDatabase& db = TestDatabase::get();
  // Only m1, m2 and m3 count as sent: m4 is two hours old, outside the sixty minutes, and m5 is
  // inbound.
  db.must("INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status, sent_at) "
          "VALUES ('m1', 'outbound', '+1', '+2', 'x', 'sent', UTC_TIMESTAMP(6)), "
          "('m2', 'outbound', '+1', '+2', 'x', 'sent', UTC_TIMESTAMP(6)), "
          "('m3', 'outbound', '+1', '+2', 'x', 'sent', UTC_TIMESTAMP(6) - INTERVAL 30 MINUTE), "
          "('m4', 'outbound', '+1', '+2', 'x', 'sent', UTC_TIMESTAMP(6) - INTERVAL 2 HOUR), "
          "('m5', 'inbound', '+1', '+2', 'x', 'received', UTC_TIMESTAMP(6))");
  db.must("INSERT INTO sms_delivery_events (twilio_message_sid, status, error_code) VALUES "
          "('SM1', 'undelivered', '30007'), ('SM2', 'delivered', NULL)");
  Json body = call("GET", "/stats/sends-per-minute");
  Json minutes = body["minutes"];
  ASSERT_EQ(minutes.size(), 60u);
  // Totals over all buckets leave open which one m3, sent 30 minutes ago, falls into.
  int64_t sent = 0, failed = 0;
  for (const Json& m : minutes) {
    sent += m["sent"].get<int64_t>();
    failed += m["failed"].get<int64_t>();
  }
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(failed, 1);
  // The last bucket is the newest and holds m1 and m2; the buckets run from oldest to newest, so
  // the first one starts at "from".
  EXPECT_EQ(minutes[59]["sent"], 2);
  EXPECT_EQ(minutes[59]["failed"], 1);
  EXPECT_EQ(minutes[0]["minute"], body["from"]);
}

TEST_F(ConsoleReportsTest, DeliveryErrorsGroupByCode) {
  EXPECT_TRUE(call("GET", "/delivery-errors/by-code")["items"].is_null());
  // SM1 fails twice with one code, so 30007 has three events from two messages. SM4 was delivered
  // and is no error, and SM5 is ten days old, outside the default seven days.
  TestDatabase::get().must(
      "INSERT INTO sms_delivery_events (twilio_message_sid, status, error_code, error_message, "
      "created_at) VALUES "
      "('SM1', 'undelivered', '30007', 'Carrier violation', UTC_TIMESTAMP(6)), "
      "('SM1', 'failed', '30007', 'Carrier violation', UTC_TIMESTAMP(6)), "
      "('SM2', 'undelivered', '30007', 'Carrier violation', UTC_TIMESTAMP(6)), "
      "('SM3', 'failed', NULL, NULL, UTC_TIMESTAMP(6)), "
      "('SM4', 'delivered', NULL, NULL, UTC_TIMESTAMP(6)), "
      "('SM5', 'undelivered', '30003', 'Unreachable', UTC_TIMESTAMP(6) - INTERVAL 10 DAY)");
  Json body = call("GET", "/delivery-errors/by-code");
  EXPECT_EQ(body["days"], 7);
  Json items = body["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["error_code"], "30007");
  EXPECT_EQ(items[0]["count"], 3);
  EXPECT_EQ(items[0]["messages"], 2);
  EXPECT_EQ(items[0]["error_message"], "Carrier violation");
  // A failure stored with a NULL code is not dropped but forms a group of its own, here from SM3.
  EXPECT_EQ(items[1]["error_code"], "");
  EXPECT_EQ(items[1]["count"], 1);
  // Thirty days reach back to SM5, which adds 30003 as the third group.
  EXPECT_EQ(call("GET", "/delivery-errors/by-code?days=30")["items"].size(), 3u);
  // Too long a period is cut to 90 days instead of being refused, and the answer reports the
  // period really used.
  EXPECT_EQ(call("GET", "/delivery-errors/by-code?days=500")["days"], 90);
}

}  // namespace
}  // namespace lw
