// What a key says about who did something: requesting_app, audit rows,
// whose messages it reads, whose opt-in confirmation is queued.
#include "auth/key_fixture.h"
#include "handlers/seed.h"

namespace lw {
namespace {

using testing::callWithKey;
using testing::createApplication;
using testing::KeyTest;
using testing::TestDatabase;

// The opt-in confirmation test writes this number in its URL as %2B14155550123, %2B being the
// encoded plus sign, and then looks the message up by kPhone. The two must change together.
constexpr char kPhone[] = "+14155550123";

std::string messageColumn(const std::string& id, const char* column) {
  SqlResult r = TestDatabase::get().must(
      std::string("SELECT COALESCE(") + column + ", '') FROM sms_messages WHERE id = ?", {id});
  return r.rows.empty() ? "<none>" : r.rows[0].str(0);
}

// The request does not say who is sending, so both the name and the id stored with the message
// must come from the key.
TEST_F(KeyTest, RequestingAppComesFromTheKey) {
  testing::optIn(kPhone);
  const testing::IssuedKey k = createApplication(*app_, "billing", Json::array({"send"}));
  HttpResponse w = send(k.key, {{"to", kPhone}, {"body", "hello"}});
  ASSERT_EQ(w.status, 202) << w.body;
  const std::string id = testing::bodyJson(w)["message"]["id"];
  EXPECT_EQ(messageColumn(id, "requesting_app"), "billing");
  EXPECT_EQ(messageColumn(id, "app_id"), k.appId);
  // Its own name is fine; another one, in the body or the metadata, is
  // refused and queues nothing.
  EXPECT_EQ(send(k.key, {{"to", kPhone}, {"body", "b"}, {"requesting_app", "billing"}}).status,
            202);
  // Taken after the two accepted sends, so an unchanged count at the end means neither refused
  // message was queued.
  const int64_t before = TestDatabase::get().must("SELECT COUNT(*) FROM sms_queue").rows[0].i64(0);
  EXPECT_EQ(send(k.key, {{"to", kPhone}, {"body", "c"}, {"requesting_app", "payroll"}}).status,
            400);
  EXPECT_EQ(send(k.key, {{"to", kPhone},
                         {"body", "d"},
                         {"metadata", {{"requesting_app", "payroll"}}}})
                .status,
            400);
  EXPECT_EQ(TestDatabase::get().must("SELECT COUNT(*) FROM sms_queue").rows[0].i64(0), before);
}

// Two messages exist, one sent by "mine" and one with the administrator token. The send-only key
// must see the first alone, while the read key sees both although its application sent neither.
TEST_F(KeyTest, AnApplicationReadsOnlyItsOwnMessagesWithoutRead) {
  testing::optIn(kPhone);
  const testing::IssuedKey mine = createApplication(*app_, "mine", Json::array({"send"}));
  const testing::IssuedKey reader = createApplication(*app_, "reader", Json::array({"read"}));
  HttpResponse own = send(mine.key, {{"to", kPhone}, {"body", "own"}});
  HttpResponse other = send(testing::kTestToken, {{"to", kPhone}, {"body", "other"}});
  ASSERT_EQ(own.status, 202);
  ASSERT_EQ(other.status, 202);
  const std::string ownId = testing::bodyJson(own)["message"]["id"];
  const std::string otherId = testing::bodyJson(other)["message"]["id"];

  Json listed = testing::bodyJson(callWithKey(*app_, mine.key, "GET", "/api/internal/messages/outbound"));
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], ownId);
  EXPECT_EQ(callWithKey(*app_, mine.key, "GET", "/api/internal/messages/" + ownId).status, 200);
  // The answer is 404 and not 403, as for an id that does not exist, so it does not reveal that
  // another sender has such a message.
  EXPECT_EQ(callWithKey(*app_, mine.key, "GET", "/api/internal/messages/" + otherId).status, 404);

  Json all = testing::bodyJson(callWithKey(*app_, reader.key, "GET", "/api/internal/messages/outbound"));
  EXPECT_EQ(all["items"].size(), 2u);
  EXPECT_EQ(callWithKey(*app_, reader.key, "GET", "/api/internal/messages/" + otherId).status, 200);
}

// The operate key retries a seeded item with a name in the actor header, and the audit row must
// hold both the name and the key.
TEST_F(KeyTest, QueueAuditNamesTheApplicationAndKeyPrefix) {
  testing::seedQueueItem("q-stuck", "stuck");
  testing::optIn("+14155550100");  // the seeded item's number, so the retry's check passes
  const testing::IssuedKey ops = createApplication(*app_, "ops-desk", Json::array({"operate"}));
  HttpResponse w = callWithKey(*app_, ops.key, "POST", "/api/internal/queue/q-stuck/retry", "",
                               {{"X-Lark-Wire-Actor", "jane"}});
  ASSERT_EQ(w.status, 200) << w.body;
  SqlResult rows = TestDatabase::get().must(
      "SELECT performed_by FROM sms_queue_actions WHERE queue_id = 'q-stuck'");
  ASSERT_FALSE(rows.rows.empty());
  // The header is only the caller's own claim, so it is followed by the application and key prefix
  // that authenticated the request.
  EXPECT_EQ(rows.rows[0].str(0), "jane via ops-desk (" + ops.prefix + ")");
}

// Opting a number in queues a confirmation message. The key holds only the operate scope and never
// calls a send route, yet the message must still be booked to its application.
TEST_F(KeyTest, OptInConfirmationCarriesTheOperatorsApplication) {
  const testing::IssuedKey ops = createApplication(*app_, "signup", Json::array({"operate"}));
  HttpResponse w = callWithKey(*app_, ops.key, "PUT", "/api/internal/consent/%2B14155550123",
                               R"({"status":"in","source":"signup_form"})",
                               {{"Content-Type", "application/json"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // The join drops a message that has no queue row, so the single row expected below means one
  // confirmation was both stored and queued.
  SqlResult rows = TestDatabase::get().must(
      "SELECT m.app_id, m.requesting_app, q.app_id AS queue_app FROM sms_messages m "
      "JOIN sms_queue q ON q.message_id = m.id WHERE m.phone_to = ?",
      {kPhone});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].str("app_id"), ops.appId);
  EXPECT_EQ(rows.rows[0].str("queue_app"), ops.appId);
  EXPECT_EQ(rows.rows[0].str("requesting_app"), "signup");
}

}  // namespace
}  // namespace lw
