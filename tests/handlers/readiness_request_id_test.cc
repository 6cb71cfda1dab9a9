// /ready through the HTTP front, and the X-Request-Id every answer carries
// and every message queued by the request keeps.
#include <string>

#include "gtest/gtest.h"
#include "support/relayed_database.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

// Ready on the test database; the same App with its database paused
// answers 503 naming the database, with nothing of the database's text,
// and is ready again once it answers.
TEST(Ready, AnswersByTheDatabaseAndNamesTheFailedCheck) {
  testing::RelayedDatabase db = testing::relayedTestDatabase();
  Config cfg = testing::testConfig();
  cfg.databaseDsn = db.dsn;
  std::unique_ptr<App> app = testing::makeTestApp(cfg);
  ASSERT_NE(app, nullptr);

  HttpResponse ok = testing::call(*app, "GET", "/ready");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  Json body = testing::bodyJson(ok);
  EXPECT_EQ(body["status"], "ready");
  EXPECT_EQ(body["checks"], (Json{{"database", "ok"}, {"schema", "ok"}}));
  EXPECT_EQ(body["schema_version"], 4);
  EXPECT_EQ(body["worker_lease"], false);  // the worker is not started

  db.relay->pause();
  HttpResponse down = testing::call(*app, "GET", "/ready");
  db.relay->resume();
  EXPECT_EQ(down.status, 503) << down.body;
  Json failed = testing::bodyJson(down);
  EXPECT_EQ(failed["status"], "not ready");
  EXPECT_EQ(failed["failed"], "database");
  EXPECT_EQ(failed["checks"], (Json{{"database", "failed"}, {"schema", "not checked"}}));
  EXPECT_FALSE(failed.contains("schema_version"));
  EXPECT_EQ(down.body.find("rror"), std::string::npos) << down.body;
  EXPECT_EQ(down.body.find("127.0.0.1"), std::string::npos) << down.body;

  // /health stays the cheap answer and never asks the database.
  db.relay->pause();
  EXPECT_EQ(testing::call(*app, "GET", "/health").status, 200);
  db.relay->resume();

  HttpResponse again = testing::call(*app, "GET", "/ready");
  EXPECT_EQ(again.status, 200) << again.body;
}

// A database whose schema is not at this build's version (an upgrade
// under way) is not ready, and the answer says which version it found.
TEST(Ready, SchemaAtAnotherVersionIsNotReady) {
  auto db = TestDatabase::createMigrated();
  db->must("INSERT INTO sms_schema_versions (version, name) VALUES (5, 'from a newer build')");
  Config cfg = testing::testConfig();
  cfg.databaseDsn = db->dsn();
  std::unique_ptr<App> app = testing::makeTestApp(cfg);
  ASSERT_NE(app, nullptr);
  HttpResponse r = testing::call(*app, "GET", "/ready");
  EXPECT_EQ(r.status, 503) << r.body;
  Json body = testing::bodyJson(r);
  EXPECT_EQ(body["failed"], "schema");
  EXPECT_EQ(body["checks"], (Json{{"database", "ok"}, {"schema", "failed"}}));
  EXPECT_EQ(body["schema_version"], 5);
  EXPECT_EQ(body["expected_schema_version"], 4);
}

class RequestIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status) VALUES ('+14155550123', 'in')");
    app = testing::makeTestApp();
    ASSERT_NE(app, nullptr);
  }
  HttpResponse send(std::vector<Header> headers) {
    return testing::callInternal(*app, "POST", "/api/internal/messages/send",
                                 R"({"to": "+14155550123", "body": "hello"})", headers);
  }
  static std::string storedRequestId(const HttpResponse& r) {
    const std::string queueId = testing::bodyJson(r)["message"]["queue_id"].get<std::string>();
    return TestDatabase::get()
        .must("SELECT COALESCE(request_id, '') AS id FROM sms_queue WHERE id = ?", {queueId})
        .rows[0]
        .str("id");
  }
  std::unique_ptr<App> app;
};

// A well-formed id is kept, echoed and stored with the queued message;
// anything else is replaced by a fresh one, never echoed.
TEST_F(RequestIdTest, TakenWhenWellFormedElseMade) {
  const std::string given = "caller-req_42.a";
  HttpResponse kept = send({{"X-Request-Id", given}});
  ASSERT_EQ(kept.status, 202) << kept.body;
  EXPECT_EQ(kept.header("X-Request-Id"), given);
  EXPECT_EQ(storedRequestId(kept), given);

  for (const std::string bad : {std::string("has space"), std::string(65, 'r'),
                                std::string("+14155550123"), std::string("")}) {
    SCOPED_TRACE(bad);
    HttpResponse made = send(bad.empty() ? std::vector<Header>{} : std::vector<Header>{{"X-Request-Id", bad}});
    ASSERT_EQ(made.status, 202) << made.body;
    const std::string id = made.header("X-Request-Id");
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_NE(id, bad);
    EXPECT_EQ(storedRequestId(made), id);
  }
  // Every answer carries one, a 404 and the public routes included.
  EXPECT_FALSE(testing::call(*app, "GET", "/nowhere").header("X-Request-Id").empty());
  EXPECT_EQ(testing::call(*app, "GET", "/health", "", {{"X-Request-Id", "h-1"}})
                .header("X-Request-Id"),
            "h-1");
}

}  // namespace
}  // namespace lw
