// Idempotency-Key on the sending routes: a client's retry is answered again
// and queues nothing.
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "gtest/gtest.h"
#include "storage/idempotency_keys.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::TestDatabase;

constexpr char kBody[] = R"({"to":"+14155550100","body":"Your order shipped"})";

// A placeholder cannot stand for a table name, so the name is joined into the SQL; pass only fixed
// names.
int64_t count(const char* table) {
  return TestDatabase::get()
      .must(std::string("SELECT COUNT(*) AS n FROM ") + table)
      .rows[0]
      .i64("n");
}

// The number the tests text is opted in before each one, so a plain send is answered 202 and any
// other status comes from the key or from a consent change made by the test.
class IdempotencyKeyHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    consent("+14155550100", "in");
    Config cfg = testing::testConfig();
    cfg.tmobileDailyCap = 0;
    app = testing::makeTestApp(cfg);
  }
  // Writes the table directly and overwrites an existing row, so a test can flip a number's
  // consent between two requests without going through the API.
  static void consent(const std::string& phone, const std::string& status) {
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status) VALUES (?, ?) "
        "ON DUPLICATE KEY UPDATE status = VALUES(status)",
        {phone, status});
  }
  // The header is sent even when the key is empty; a request without the header has to call
  // callInternal itself.
  HttpResponse send(const std::string& key, const std::string& body = kBody,
                    const std::string& route = "send") {
    return callInternal(*app, "POST", "/api/internal/messages/" + route, body,
                        {{"Idempotency-Key", key}});
  }
  std::unique_ptr<App> app;
};

TEST_F(IdempotencyKeyHeader, RepeatAnswersTheFirstAnswerAndQueuesNothing) {
  HttpResponse first = send("order-17-shipped");
  ASSERT_EQ(first.status, 202) << first.body;
  // The first answer lacks the replay header, which is how a client tells it from a repeat.
  EXPECT_EQ(first.header("Idempotent-Replayed"), "");
  // The same request again, written differently: key order and spacing do
  // not make it another request.
  for (const std::string& body :
       {std::string(kBody), std::string(R"({ "body": "Your order shipped", "to": "+14155550100" })")}) {
    HttpResponse again = send("order-17-shipped", body);
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("Content-Type"), "application/json");
    EXPECT_EQ(again.header("Idempotent-Replayed"), "true");
  }
  // Three requests so far, but one queue row and one message.
  EXPECT_EQ(count("sms_queue"), 1);
  EXPECT_EQ(count("sms_messages"), 1);

  // Another key, or none, is another message.
  EXPECT_EQ(send("order-18-shipped").status, 202);
  EXPECT_EQ(callInternal(*app, "POST", "/api/internal/messages/send", kBody).status, 202);
  // One row from the first key, one from the second key and one from the request without a key.
  EXPECT_EQ(count("sms_queue"), 3);
}

TEST_F(IdempotencyKeyHeader, SameKeyForAnotherRequestIs422) {
  ASSERT_EQ(send("k-1").status, 202);
  // Each case changes one thing against the first request: the text by a single character, the
  // number, or only the route with an identical body.
  struct Case {
    const char* name;
    std::string route, body;
  } cases[] = {
      {"other body", "send", R"({"to":"+14155550100","body":"Your order shipped!"})"},
      {"other number", "send", R"({"to":"+14155550101","body":"Your order shipped"})"},
      {"other route", "reply", kBody},
  };
  for (const Case& c : cases) {
    HttpResponse w = send("k-1", c.body, c.route);
    EXPECT_EQ(w.status, 422) << c.name << ": " << w.body;
    EXPECT_EQ(bodyJson(w)["error"],
              "Idempotency-Key was already used with a different request; use a new key for a "
              "new request")
        << c.name;
  }
  // Only the first request queued; a 422 must not leave a row behind.
  EXPECT_EQ(count("sms_queue"), 1);
}

TEST_F(IdempotencyKeyHeader, KeyIsValidated) {
  const std::string bad =
      "Idempotency-Key must be 1 to 255 visible ASCII characters (no spaces)";
  // The lengths sit on both sides of the limits: 255 passes and 256 fails, 1 passes and 0 fails.
  // An empty key is refused, not treated as if the header were absent.
  struct Case {
    const char* name;
    std::string key;
    int wantStatus;
  } cases[] = {
      {"empty", "", 400},
      {"256 characters", std::string(256, 'k'), 400},
      {"inner space", "order 17", 400},
      {"not ASCII", "clé", 400},
      {"255 characters", std::string(255, 'k'), 202},
      {"one character", "k", 202},
  };
  for (const Case& c : cases) {
    // Taken anew for each case because accepted keys add rows of their own.
    const int64_t before = count("sms_queue");
    HttpResponse w = send(c.key);
    EXPECT_EQ(w.status, c.wantStatus) << c.name << ": " << w.body;
    if (c.wantStatus == 400) {
      EXPECT_EQ(bodyJson(w)["error"], bad) << c.name;
      EXPECT_EQ(count("sms_queue"), before) << c.name;
    }
  }
}

// A refusal is an answer too: it is repeated as long as the key lives, even
// when the same request would now pass. An answer of 500 is not kept.
TEST_F(IdempotencyKeyHeader, RefusalsAreRepeatedToo) {
  consent("+14155550100", "out");
  HttpResponse first = send("k-refused");
  ASSERT_EQ(first.status, 403) << first.body;
  // From here on the request itself would pass, as the fresh key at the end shows, so the second
  // 403 can only come from the stored answer.
  consent("+14155550100", "in");
  HttpResponse again = send("k-refused");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(count("sms_queue"), 0);
  EXPECT_EQ(send("k-fresh").status, 202);
}

TEST_F(IdempotencyKeyHeader, ExpiredKeyStartsAfresh) {
  HttpResponse first = send("k-old");
  ASSERT_EQ(first.status, 202);
  IdempotencyKeys keys(TestDatabase::get().pool());
  // Makes the stored key one second older than 24 hours instead of waiting for it to expire.
  ASSERT_TRUE(keys.ageForTest("k-old", absl::Hours(24) + absl::Seconds(1)).ok());
  HttpResponse later = send("k-old");
  EXPECT_EQ(later.status, 202);
  // A different message id proves that the request ran again and was not answered from the old
  // record.
  EXPECT_NE(bodyJson(later)["message"]["id"], bodyJson(first)["message"]["id"]);
  EXPECT_EQ(later.header("Idempotent-Replayed"), "");
  EXPECT_EQ(count("sms_queue"), 2);
  // And is kept again for the next repeat.
  EXPECT_EQ(send("k-old").body, later.body);
  EXPECT_EQ(count("sms_queue"), 2);
}

// Repeats that arrive together: one queues, the others answer its answer or
// 409 while it runs; never a second message.
TEST_F(IdempotencyKeyHeader, ConcurrentRepeatsQueueOnce) {
  constexpr int kClients = 8;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "k-concurrent-" + std::to_string(round);
    // Sized before the threads start, so each client writes its own element and no lock is needed.
    std::vector<HttpResponse> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // i is captured by value because the loop goes on changing it; the references stay valid
      // because all threads are joined within the round.
      clients.emplace_back([&, i] { answers[i] = send(key); });
    }
    for (std::thread& t : clients) t.join();
    std::string queuedBody;
    for (const HttpResponse& w : answers) {
      ASSERT_TRUE(w.status == 202 || w.status == 409) << w.status << " " << w.body;
      if (w.status != 202) continue;
      // The first 202 found sets the body the others must match; which client that is does not
      // matter.
      if (queuedBody.empty()) queuedBody = w.body;
      EXPECT_EQ(w.body, queuedBody) << "every 202 is the one answer";
    }
    // At least one client must get the 202; eight answers of 409 would mean that nobody's request
    // went through.
    EXPECT_FALSE(queuedBody.empty());
    // The queue is not cleared between rounds, so each round adds exactly one row to the total.
    EXPECT_EQ(count("sms_queue"), round + 1) << "round " << round;
  }
}

// The test route takes the key too; its request is what the client sent.
TEST_F(IdempotencyKeyHeader, TestRouteIsIdempotent) {
  HttpResponse first = send("k-test", R"({"to":"+14155550100"})", "test");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(send("k-test", R"({"to":"+14155550100"})", "test").body, first.body);
  // An added optional field makes it a different request, even though the number is the same.
  EXPECT_EQ(send("k-test", R"({"to":"+14155550100","user_ref":"u"})", "test").status, 422);
  EXPECT_EQ(count("sms_queue"), 1);
}

}  // namespace
}  // namespace lw
