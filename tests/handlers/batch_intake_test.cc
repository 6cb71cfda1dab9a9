// POST /messages/batch: a result per item, refusals exactly as the send
// route gives them, each item's own key, and the limit.
#include <string>
#include <vector>

#include "app/app.h"
#include "gtest/gtest.h"
#include "support/opted_in_number.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::TestDatabase;

// The table name is joined into the text because a SQL placeholder cannot stand for an identifier.
int64_t count(const char* table) {
  return TestDatabase::get()
      .must(std::string("SELECT COUNT(*) AS n FROM ") + table)
      .rows[0]
      .i64("n");
}

// Each test starts from a database reset to a single opted-in number and an empty queue, so the
// row counts are absolute.
class BatchIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    app = testing::makeTestApp(testing::resetToOneOptedInNumber());
  }
  // Builds the well-formed envelope; bodies with a broken shape are posted directly instead.
  HttpResponse batch(const Json& messages) {
    return callInternal(*app, "POST", "/api/internal/messages/batch",
                        encodeJson(Json{{"messages", messages}}));
  }
  std::unique_ptr<App> app;
};

// 1,000 items with 3 bad ones: 997 queued, the 3 refused with the send
// route's own status and body; the same batch again queues nothing new.
TEST_F(BatchIntake, ThousandWithThreeBadThenARepeat) {
  const std::vector<Json> bad = {
      {{"to", "+14155550100"}, {"body", " "}},                 // no body
      {{"to", "+14155550199"}, {"body", "not opted in"}},      // consent
      {{"to", "call me"}, {"body", "no number"}},              // not a number
  };
  // Near the start, in the middle and at the very end, so results shifted by a refused item would
  // show.
  const size_t badAt[] = {3, 500, 999};
  Json messages = Json::array();
  for (size_t i = 0; i < 1000; ++i) {
    messages.push_back({{"to", "+14155550100"}, {"body", "Reminder " + std::to_string(i)}});
  }
  // The bad items replace good ones: 1,000 in all, less 3, leaves the 997 expected below.
  for (size_t b = 0; b < bad.size(); ++b) messages[badAt[b]] = bad[b];
  // The keys are added after the replacement, which would have wiped them. The entries of bad stay
  // without a key, so the single sends below are fresh requests and not replays.
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i]["idempotency_key"] = "campaign-7-" + std::to_string(i);
  }

  HttpResponse first = batch(messages);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  Json answer = bodyJson(first);
  EXPECT_EQ(answer["queued"], 997);
  ASSERT_EQ(answer["results"].size(), 1000u);
  EXPECT_EQ(count("sms_queue"), 997);
  for (size_t b = 0; b < bad.size(); ++b) {
    SCOPED_TRACE(badAt[b]);
    HttpResponse single =
        callInternal(*app, "POST", "/api/internal/messages/send", encodeJson(bad[b]));
    Json got = answer["results"][badAt[b]];
    EXPECT_EQ(got["index"], badAt[b]);
    EXPECT_EQ(got["status"], single.status);
    // These two fields belong to the batch result alone; what remains must equal the body of the
    // send route.
    got.erase("index");
    got.erase("status");
    EXPECT_EQ(got, bodyJson(single));
  }
  EXPECT_EQ(answer["results"][0]["status"], 202);
  EXPECT_EQ(answer["results"][0]["message"]["body"], "Reminder 0");
  EXPECT_EQ(count("sms_queue"), 997) << "the single refusals queued nothing either";

  HttpResponse again = batch(messages);
  ASSERT_EQ(again.status, 200);
  Json repeat = bodyJson(again);
  EXPECT_EQ(repeat["queued"], 0);
  EXPECT_EQ(count("sms_queue"), 997);
  // Refused items are replayed as well as queued ones: all 1,000 carry the flag, and without it
  // each result equals the first answer.
  for (size_t i = 0; i < 1000; ++i) {
    Json first_i = answer["results"][i];
    Json again_i = repeat["results"][i];
    EXPECT_EQ(again_i["idempotent_replayed"], true) << i;
    again_i.erase("idempotent_replayed");
    // A fatal check, so one mismatch ends the loop instead of printing up to 1,000 of them.
    ASSERT_EQ(again_i, first_i) << i;
  }
}

TEST_F(BatchIntake, LimitAndShape) {
  Json over = Json::array();
  // One item over the limit, each of them acceptable by itself.
  for (int i = 0; i < 1001; ++i) over.push_back({{"to", "+14155550100"}, {"body", "x"}});
  HttpResponse tooMany = batch(over);
  EXPECT_EQ(tooMany.status, 413);
  EXPECT_EQ(bodyJson(tooMany)["error"], "a batch holds at most 1000 messages");
  // A bare array, an empty list, an object in place of the list, and JSON that is cut short.
  for (const char* body : {"[]", R"({"messages": []})", R"({"messages": {}})", "{"}) {
    EXPECT_EQ(callInternal(*app, "POST", "/api/internal/messages/batch", body).status, 400)
        << body;
  }
  // The batch over the limit is refused as a whole; its first 1,000 items are not taken in.
  EXPECT_EQ(count("sms_queue"), 0);
}

}  // namespace
}  // namespace lw
