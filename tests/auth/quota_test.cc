// An application's limits at intake: messages per second (429 with
// Retry-After) and per Pacific day (429 with the reset time); nothing is
// queued past either.
#include "auth/key_fixture.h"

namespace lw {
namespace {

using testing::createApplication;
using testing::KeyTest;
using testing::TestDatabase;

constexpr char kPhone[] = "+14155550123";

// Counts the application's queue rows whatever their state. The tests here start no worker, so an
// accepted message stays in the queue to be counted.
int64_t queuedFor(const std::string& appId) {
  return TestDatabase::get()
      .must("SELECT COUNT(*) FROM sms_queue WHERE app_id = ?", {appId})
      .rows[0]
      .i64(0);
}

// With a limit of 1, the first send uses up the allowance and the second, made straight after it,
// is refused.
TEST_F(KeyTest, MessagesPerSecondAnswers429WithRetryAfter) {
  testing::optIn(kPhone);
  const testing::IssuedKey k = createApplication(*app_, "burst", Json::array({"send"}),
                                                 Json{{"messages_per_second", 1}});
  EXPECT_EQ(send(k.key, {{"to", kPhone}, {"body", "one"}}).status, 202);
  HttpResponse w = send(k.key, {{"to", kPhone}, {"body", "two"}});
  EXPECT_EQ(w.status, 429) << w.body;
  EXPECT_EQ(w.header("Retry-After"), "1");
  // One row for two sends: the refused message never reached the queue.
  EXPECT_EQ(queuedFor(k.appId), 1);
  // The administrator token has no such limit.
  EXPECT_EQ(send(testing::kTestToken, {{"to", kPhone}, {"body", "three"}}).status, 202);
}

// The limit is 2, so the third message of the day is the first to be refused. The answer gives the
// reset both as a Pacific time and as seconds to wait.
TEST_F(KeyTest, MessagesPerDayAnswers429WithTheResetTime) {
  testing::optIn(kPhone);
  const testing::IssuedKey k = createApplication(*app_, "daily", Json::array({"send"}),
                                                 Json{{"messages_per_day", 2}});
  EXPECT_EQ(send(k.key, {{"to", kPhone}, {"body", "one"}}).status, 202);
  EXPECT_EQ(send(k.key, {{"to", kPhone}, {"body", "two"}}).status, 202);
  HttpResponse w = send(k.key, {{"to", kPhone}, {"body", "three"}});
  EXPECT_EQ(w.status, 429) << w.body;
  EXPECT_FALSE(testing::bodyJson(w).value("reset_time_pacific", "").empty());
  // Starts at 0 so that a header that does not parse also fails the check for a positive wait.
  int64_t retryAfter = 0;
  EXPECT_TRUE(absl::SimpleAtoi(w.header("Retry-After"), &retryAfter));
  EXPECT_GT(retryAfter, 0);
  // A Pacific day lasts 25 hours when daylight saving time ends, so the wait can exceed 86400
  // seconds but not 25 * 3600 = 90000.
  EXPECT_LE(retryAfter, 25 * 3600);
  EXPECT_EQ(queuedFor(k.appId), 2);
}

// One single send leaves room for one more under the limit of 2. Of the batch's three items the
// first fits (1 + 1 = 2) and the other two are refused.
TEST_F(KeyTest, ABatchCountsAgainstTheDailyLimitItemByItem) {
  testing::optIn(kPhone);
  const testing::IssuedKey k = createApplication(*app_, "batched", Json::array({"send"}),
                                                 Json{{"messages_per_day", 2}});
  EXPECT_EQ(send(k.key, {{"to", kPhone}, {"body", "one"}}).status, 202);
  Json messages = Json::array();
  for (const char* body : {"two", "three", "four"}) {
    messages.push_back(Json{{"to", kPhone}, {"body", body}});
  }
  HttpResponse w = testing::callWithKey(*app_, k.key, "POST", "/api/internal/messages/batch",
                                        encodeJson(Json{{"messages", messages}}),
                                        {{"Content-Type", "application/json"}});
  // The batch as a whole answers 200 even when items are refused, so a caller has to read each
  // item's own status. Results come in the order of the messages: results[0] is "two".
  ASSERT_EQ(w.status, 200) << w.body;
  const Json results = testing::bodyJson(w)["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], 202);
  EXPECT_EQ(results[1]["status"], 429);
  EXPECT_EQ(results[2]["status"], 429);
  EXPECT_EQ(queuedFor(k.appId), 2);
  // The refused ones are not counted, so a higher limit lets exactly as
  // many more in as it adds.
  SqlResult counted = TestDatabase::get().must(
      "SELECT messages FROM sms_application_daily_usage WHERE application_id = ?", {k.appId});
  // The day's count sits in one row per application and reads 2: the single send plus one batch
  // item. Had the refused items been counted it would read 4.
  ASSERT_EQ(counted.rows.size(), 1u);
  EXPECT_EQ(counted.rows[0].i64(size_t{0}), 2);
}

// Covers one accepted change and two refused ones: a negative limit gives 400, and an unknown
// application gives 404 even with an empty object as the body.
TEST_F(KeyTest, LimitsAreSetThroughTheApiAndAudited) {
  const testing::IssuedKey k = createApplication(*app_, "tuned", Json::array({"send"}));
  HttpResponse w = testing::callInternal(
      *app_, "PUT", "/api/internal/applications/" + k.appId + "/limits",
      R"({"messages_per_second": 5, "messages_per_day": 1000})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(testing::callInternal(*app_, "PUT",
                                  "/api/internal/applications/" + k.appId + "/limits",
                                  R"({"messages_per_second": -1})")
                .status,
            400);
  EXPECT_EQ(testing::callInternal(*app_, "PUT", "/api/internal/applications/nope/limits", "{}")
                .status,
            404);
  SqlResult audit = TestDatabase::get().must(
      "SELECT details FROM sms_application_audit WHERE application_id = ? AND action = "
      "'set_limits'",
      {k.appId});
  // Exactly one row: the PUT refused for its negative limit leaves no set_limits entry.
  ASSERT_EQ(audit.rows.size(), 1u);
  EXPECT_EQ(audit.rows[0].str(0), "messages_per_second=5 messages_per_day=1000");
}

}  // namespace
}  // namespace lw
