// Message, delivery and error listings against a real database.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "handlers/seed.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::seedQueueItem;
using testing::TestDatabase;

// Seeds rows with SQL and reads them back through the GET endpoints, so the tests cover both the
// selection of rows and the way their columns turn into JSON.
class ListingsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use app_ without
  // checking it.
  void SetUp() override {
    TestDatabase::get().reset();
    app_ = testing::makeTestApp();
    ASSERT_NE(app_, nullptr);
  }

  // Adds the internal prefix, so targets start after it, and expects them to be URL-encoded
  // already. A wrong status is recorded, but the body is still returned and the test goes on.
  Json get(const std::string& target, int wantStatus = 200) {
    HttpResponse w = callInternal(*app_, "GET", "/api/internal" + target);
    EXPECT_EQ(w.status, wantStatus) << target << ": " << w.body;
    return bodyJson(w);
  }

  // Uses dump(), which keeps JSON's quotes: a string id in-1 comes out as "in-1" with the quotes
  // included, and expected values must have them too. A null items member gives an empty list.
  static std::vector<std::string> ids(const Json& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const Json& item : items) out.push_back(item["id"].dump());
    return out;
  }

  std::unique_ptr<App> app_;
};

// Pins that a listing without rows answers null, not an empty array, which a client has to be
// ready for.
TEST_F(ListingsTest, EmptyTablesAnswerNullItems) {
  for (const char* target :
       {"/messages/outbound", "/messages/inbound", "/messages/conversation?phone=%2B14155550100",
        "/deliveries", "/delivery-errors", "/errors/recent"}) {
    Json body = get(target);
    // Needed before the next line: operator[] on a non-const Json object inserts null for a
    // missing key, so an absent items member would otherwise pass as null.
    ASSERT_TRUE(body.contains("items")) << target;
    EXPECT_TRUE(body["items"].is_null()) << target << ": " << body.dump();
  }
}

// With 1100 rows, more than the highest maximum of 1000, the number of items returned shows the
// limit and not the size of the table.
TEST_F(ListingsTest, LimitIsBoundedPerListing) {
  TestDatabase& db = TestDatabase::get();
  // 1100 rows per listing, from MariaDB's sequence engine.
  db.must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status) "
      "SELECT CONCAT('m', seq), 'outbound', '+15550000000', '+14155550100', 'x', 'sent' "
      "FROM seq_1_to_1100");
  // Failed items, because the recent errors listing leaves out healthy ones.
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, body, status) "
      "SELECT CONCAT('q', seq), CONCAT('m', seq), '+14155550100', 'x', 'failed' "
      "FROM seq_1_to_1100");
  // Failed events with an error code appear under both /deliveries and /delivery-errors, so one
  // insert serves the two.
  db.must(
      "INSERT INTO sms_delivery_events (twilio_message_sid, status, error_code) "
      "SELECT CONCAT('SM', seq), 'failed', '30003' FROM seq_1_to_1100");

  // Zero, negative and non-numeric limits fall back to the listing's default, while one that is
  // too large is cut to the maximum. Recent errors differ from the rest with a default of 50 and a
  // maximum of 500.
  struct Case {
    const char* path;
    const char* query;
    size_t want;
  };
  const Case cases[] = {
      {"/messages/outbound", "", 200},          {"/messages/outbound", "?limit=5000", 1000},
      {"/messages/outbound", "?limit=0", 200},  {"/messages/outbound", "?limit=-3", 200},
      {"/messages/outbound", "?limit=abc", 200}, {"/messages/outbound", "?limit=7", 7},
      {"/deliveries", "", 200},                 {"/deliveries", "?limit=5000", 1000},
      {"/delivery-errors", "?limit=0", 200},    {"/delivery-errors", "?limit=3", 3},
      {"/errors/recent", "", 50},               {"/errors/recent", "?limit=5000", 500},
      {"/errors/recent", "?limit=abc", 50},     {"/errors/recent", "?limit=499", 499},
  };
  for (const Case& c : cases) {
    std::string target = std::string(c.path) + c.query;
    Json body = get(target);
    // A null would count as size 0 and hide the real cause, so the type is checked first.
    ASSERT_TRUE(body["items"].is_array()) << target;
    EXPECT_EQ(body["items"].size(), c.want) << target;
  }
  // Conversations are cut to 1000 as well; the seeded messages all go to this number.
  Json conversation = get("/messages/conversation?phone=%2B14155550100&limit=5000");
  EXPECT_EQ(conversation["items"].size(), 1000u);
}

// Compares a row full of NULLs with a fully set one, to show that a message has the same members
// either way.
TEST_F(ListingsTest, MessageRecordAndLookup) {
  TestDatabase& db = TestDatabase::get();
  // A bare inbound row: every NULL-able column is NULL.
  db.must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status, source, "
      "created_at, updated_at) VALUES ('in-1', 'inbound', '+14155550100', '+15550000000', "
      "'STOP <now>', 'received', 'twilio_inbound', '2024-03-01 10:00:00.250000', "
      "'2024-03-01 10:00:01')");
  // A delivered outbound row with every column set.
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "source, twilio_message_sid, error_code, error_message, character_count, encoding_type, "
      "estimated_segments, twilio_segments, carrier, carrier_usage_kind, validation_error, "
      "validation_failure_type, sent_at, received_at, delivered_at) VALUES ('out-1', 'q-1', "
      "'outbound', '+15550000000', '+14155550100', 'hi', 'delivered', 'api', 'SM1', '30003', "
      "'unreachable', 2, 'GSM-7', 1, 2, 'T-Mobile USA, Inc.', 'known_tmobile', 'bad', "
      "'link', '2024-03-01 11:00:00', '2024-03-01 11:00:01', '2024-03-01 11:00:02')");

  Json bare = get("/messages/in-1")["message"];
  // NULL columns are still present in the answer, so the size equals that of the full record
  // below.
  EXPECT_EQ(bare.size(), 24u) << bare.dump();
  // Missing text becomes an empty string, while missing numbers and times, checked further down,
  // become null.
  EXPECT_EQ(bare["queue_id"], "");
  EXPECT_EQ(bare["twilio_message_sid"], "");
  EXPECT_EQ(bare["error_code"], "");
  EXPECT_EQ(bare["error_message"], "");
  EXPECT_EQ(bare["carrier"], "");
  EXPECT_EQ(bare["validation_error"], "");
  EXPECT_EQ(bare["validation_failure_type"], "");
  EXPECT_TRUE(bare["twilio_segments"].is_null());
  EXPECT_TRUE(bare["sent_at"].is_null());
  EXPECT_TRUE(bare["received_at"].is_null());
  EXPECT_TRUE(bare["delivered_at"].is_null());
  // Trailing zeros of the fraction are dropped: .250000 is written as .25, and the whole second in
  // updated_at has no fraction.
  EXPECT_EQ(bare["created_at"], "2024-03-01T10:00:00.25Z");
  EXPECT_EQ(bare["updated_at"], "2024-03-01T10:00:01Z");
  EXPECT_EQ(bare["from"], "+14155550100");
  EXPECT_EQ(bare["direction"], "inbound");
  // The writer escapes "<" and ">" in bodies.
  HttpResponse raw = callInternal(*app_, "GET", "/api/internal/messages/in-1");
  // Looks at the raw text, because parsing the answer would turn the escapes back into the plain
  // characters.
  EXPECT_THAT(raw.body, ::testing::HasSubstr("STOP \\u003cnow\\u003e"));

  Json full = get("/messages/out-1")["message"];
  EXPECT_EQ(full.size(), 24u);
  EXPECT_EQ(full["queue_id"], "q-1");
  // Two here and one in estimated_segments, so that swapping the two columns would be noticed.
  EXPECT_EQ(full["twilio_segments"], 2);
  EXPECT_EQ(full["estimated_segments"], 1);
  EXPECT_EQ(full["character_count"], 2);
  EXPECT_EQ(full["carrier_usage_kind"], "known_tmobile");
  EXPECT_EQ(full["delivered_at"], "2024-03-01T11:00:02Z");
  EXPECT_EQ(full["error_message"], "unreachable");

  // An unknown id gives a 404 with an error object, not an empty message.
  Json missing = get("/messages/nope", 404);
  EXPECT_EQ(missing, Json({{"error", "message not found"}}));
  // The directional listings split by direction.
  EXPECT_EQ(ids(get("/messages/inbound")["items"]), std::vector<std::string>{"\"in-1\""});
  EXPECT_EQ(ids(get("/messages/outbound")["items"]), std::vector<std::string>{"\"out-1\""});
}

// A conversation joins both directions: messages from the number and messages to it.
TEST_F(ListingsTest, ConversationNormalisesThePhone) {
  TestDatabase& db = TestDatabase::get();
  // The last parameter is the age in seconds, which fixes the order. "other" is the newest at 5
  // seconds, so it would come first if the filter on the number failed.
  const char* insert =
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, created_at) "
      "VALUES (?, ?, ?, ?, 'x', UTC_TIMESTAMP(6) - INTERVAL ? SECOND)";
  db.must(insert, {std::string("from-them"), std::string("inbound"), std::string("+14155550123"),
                   std::string("+15550000000"), int64_t{30}});
  db.must(insert, {std::string("to-them"), std::string("outbound"), std::string("+15550000000"),
                   std::string("+14155550123"), int64_t{10}});
  db.must(insert, {std::string("other"), std::string("outbound"), std::string("+15550000000"),
                   std::string("+14155550999"), int64_t{5}});

  // The national form, with an encoded space, finds the rows stored under the E.164 number, and
  // the answer gives the normalised form back.
  Json body = get("/messages/conversation?phone=(415)%20555-0123");
  EXPECT_EQ(body["phone"], "+14155550123");
  // Newest first: 10 seconds old before 30.
  EXPECT_EQ(ids(body["items"]), (std::vector<std::string>{"\"to-them\"", "\"from-them\""}));

  // A missing number and an unusable one get the same answer.
  for (const char* target : {"/messages/conversation", "/messages/conversation?phone=12"}) {
    EXPECT_EQ(get(target, 400),
              Json({{"error", "phone number must be a valid E.164 or US number"}}));
  }
}

// Stores six events and expects /deliveries to list them all and /delivery-errors to list four.
TEST_F(ListingsTest, DeliveryErrorsFilter) {
  TestDatabase& db = TestDatabase::get();
  struct Row {
    const char* sid;
    const char* status;
    const char* code;     // nullptr for NULL
    const char* message;  // nullptr for NULL
    // True when the status is failed or undelivered, or when there is a code or a message,
    // whatever the status: SM-code counts as an error although it was delivered.
    bool isError;
  };
  const Row rows[] = {
      {"SM-undelivered", "undelivered", nullptr, nullptr, true},
      {"SM-failed", "failed", nullptr, nullptr, true},
      {"SM-code", "delivered", "30007", nullptr, true},
      {"SM-message", "sent", nullptr, "carrier said no", true},
      {"SM-clean", "delivered", nullptr, nullptr, false},
      {"SM-queued", "queued", nullptr, nullptr, false},
  };
  // Falls by one second per row, from 100 to 95, so the timestamps follow the order of insertion
  // and never tie.
  int age = 100;
  std::vector<std::string> wantAll, wantErrors;
  for (const Row& row : rows) {
    db.must(
        "INSERT INTO sms_delivery_events (message_id, twilio_message_sid, status, error_code, "
        "error_message, created_at) VALUES (NULL, ?, ?, ?, ?, "
        "UTC_TIMESTAMP(6) - INTERVAL ? SECOND)",
        {std::string(row.sid), std::string(row.status),
         row.code ? SqlParam(std::string(row.code)) : SqlParam(SqlNull{}),
         row.message ? SqlParam(std::string(row.message)) : SqlParam(SqlNull{}),
         int64_t{age--}});
    // Newest first: later rows go to the front.
    wantAll.insert(wantAll.begin(), row.sid);
    if (row.isError) wantErrors.insert(wantErrors.begin(), row.sid);
  }
  // Events are recognised by their sid, since the insert leaves the id to the database.
  auto sids = [](const Json& items) {
    std::vector<std::string> out;
    for (const Json& item : items) out.push_back(item["twilio_message_sid"]);
    return out;
  };
  Json all = get("/deliveries")["items"];
  EXPECT_EQ(sids(all), wantAll);
  // In order: SM-message, SM-code, SM-failed, SM-undelivered.
  EXPECT_EQ(sids(get("/delivery-errors")["items"]), wantErrors);

  // The first row inserted is the oldest and so comes last. Its message_id, code and message are
  // NULL, which makes it the one to check for empty strings.
  const Json& first = all.back();  // SM-undelivered
  EXPECT_EQ(first.size(), 7u);
  EXPECT_EQ(first["message_id"], "");
  EXPECT_EQ(first["error_code"], "");
  // Event ids are numbers, unlike the string ids of messages and queue items.
  EXPECT_TRUE(first["id"].is_number_unsigned());
}

// Checks which queue items count as errors, and their order by last update.
TEST_F(ListingsTest, RecentErrorsRule) {
  TestDatabase& db = TestDatabase::get();
  struct Item {
    const char* id;
    const char* status;
    const char* twilioCode;
    const char* validationError;
    // True for the statuses failed, stuck and blocked, and for any item with a Twilio code or a
    // validation error. An item waiting for a retry is not listed.
    bool listed;
  };
  const Item items[] = {
      {"failed", "failed", nullptr, nullptr, true},
      {"stuck", "stuck", nullptr, nullptr, true},
      {"blocked", "blocked", nullptr, nullptr, true},
      {"delivered-with-code", "delivered", "30003", nullptr, true},
      {"sent-invalid", "sent", nullptr, "contains a phone number", true},
      {"queued", "queued", nullptr, nullptr, false},
      {"pending", "pending_retry", nullptr, nullptr, false},
      {"delivered", "delivered", nullptr, nullptr, false},
  };
  int age = 100;
  std::vector<std::string> want;
  for (const Item& item : items) {
    seedQueueItem(item.id, item.status);
    // The age is written along with the error columns, so updated_at ends up as chosen, from 100
    // down to 93 seconds ago, and not as the time of this statement.
    db.must(
        "UPDATE sms_queue SET twilio_error_code = ?, validation_error = ?, "
        "updated_at = UTC_TIMESTAMP(6) - INTERVAL ? SECOND WHERE id = ?",
        {item.twilioCode ? SqlParam(std::string(item.twilioCode)) : SqlParam(SqlNull{}),
         item.validationError ? SqlParam(std::string(item.validationError))
                              : SqlParam(SqlNull{}),
         int64_t{age--}, std::string(item.id)});
    // Quoted to match what ids() returns; inserting at the front gives newest first.
    if (item.listed) want.insert(want.begin(), "\"" + std::string(item.id) + "\"");
  }
  Json body = get("/errors/recent")["items"];
  EXPECT_EQ(ids(body), want);
  // The expected order is sent-invalid, delivered-with-code, blocked, stuck, failed, so index 1 is
  // the delivered item. Adding a listed item after it in the table shifts this index.
  const Json& deliveredWithCode = body[1];
  EXPECT_EQ(deliveredWithCode.size(), 10u);
  EXPECT_EQ(deliveredWithCode["twilio_error_code"], "30003");
  // Not set by this test; it is expected as an empty string even though the item is listed as an
  // error.
  EXPECT_EQ(deliveredWithCode["last_error"], "");
  EXPECT_EQ(deliveredWithCode["to"], "+14155550100");
  EXPECT_EQ(deliveredWithCode["message_id"], "m-delivered-with-code");
}

}  // namespace
}  // namespace lw
