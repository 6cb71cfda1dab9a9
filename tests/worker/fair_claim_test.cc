// Fair turns among applications: one application's backlog does not hold
// another's message behind it, and the turns go round.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/worker_under_test.h"
#include "worker/fair_turns.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::TestDatabase;

void seedApplication(const std::string& id) {
  TestDatabase::get().must(
      "INSERT INTO sms_applications (id, name, created_at, updated_at) VALUES (?, ?, "
      "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
      {id, "app " + id});
}

// A due item of `appId` to `to`, created `ageSeconds` ago.
void seedItem(const std::string& appId, const std::string& to, int ageSeconds) {
  const std::string id = newId(), qid = newId();
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "source, app_id, created_at, updated_at) VALUES (?, ?, 'outbound', '', ?, 'hi', 'queued', "
      "'api', ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
      {id, qid, to, appId});
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
      "bypass_opt_in, max_attempts, app_id, next_attempt_at, created_at, updated_at) VALUES "
      "(?, ?, ?, '', 'hi', 'queued', 'api', TRUE, 3, ?, "
      "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? "
      "SECOND), UTC_TIMESTAMP(6))",
      {qid, id, to, appId, ageSeconds, ageSeconds});
}

TEST(FairTurnsTest, TurnsGoRoundInOrder) {
  FairTurns turns;
  const std::vector<std::string> due = {"", "a", "b"};
  std::vector<std::string> served;
  for (int i = 0; i < 6; ++i) {
    served.push_back(turns.next(due));
    turns.served(served.back());
  }
  EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "", "a", "b", ""}));
  // An application with nothing due is passed over.
  turns.served("a");
  EXPECT_EQ(turns.next({"", "c"}), "c");
}

TEST(FairClaimTest, ABacklogDoesNotStarveAnotherApplication) {
  TestDatabase::get().reset();
  FakeTwilio twilio;
  Config cfg = testing::testConfig();
  cfg.twilioApiBaseUrl = twilio.baseUrl();
  cfg.globalMps = 1000;
  cfg.globalSegmentMps = 1000;
  cfg.tmobileDailyCap = 0;
  cfg.maxSendsInFlight = 1;
  seedApplication("big");
  seedApplication("small");
  constexpr int kBacklog = 40;
  // The backlog is older than the other application's one message, so
  // by due time alone it would go last.
  for (int i = 0; i < kBacklog; ++i) seedItem("big", "+1415555" + std::to_string(1000 + i), 600);
  seedItem("small", "+14155559999", 0);

  testing::WorkerUnderTest stack(cfg);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stack.worker.processOnce());
  std::vector<std::string> order;
  for (const auto& r : twilio.requests()) order.push_back(r.get("To"));
  ASSERT_EQ(order.size(), 4u);
  // Within the first two sends: at most one of the backlog's ahead of it.
  EXPECT_TRUE(order[0] == "+14155559999" || order[1] == "+14155559999")
      << order[0] << " " << order[1];
}

}  // namespace
}  // namespace lw
