// The two gauges the alert rules read that no other family gives: how long
// the item due first has waited, and whether this instance holds the worker
// lease.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "handlers/seed.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::callInternal;
using testing::makeTestApp;
using testing::seedQueueItem;
using testing::TestDatabase;

// The value of the unlabelled family `name` in a scrape; -1 when absent.
double gauge(App& app, const std::string& name) {
  HttpResponse w = callInternal(app, "GET", "/api/internal/metrics");
  EXPECT_EQ(w.status, 200);
  const std::string prefix = "\n" + name + " ";
  size_t at = w.body.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stod(w.body.substr(at + prefix.size()));
}

void dueIn(const std::string& id, int seconds) {
  TestDatabase::get().must(
      "UPDATE sms_queue SET next_attempt_at = UTC_TIMESTAMP(6) + INTERVAL ? SECOND WHERE id = ?",
      {int64_t{seconds}, id});
}

class AlertGaugesTest : public ::testing::Test {
 protected:
  void SetUp() override { TestDatabase::get().reset(); }
};

// Only claimable items that are due count; the earliest due of either
// claimable status wins, whatever the order of creation.
TEST_F(AlertGaugesTest, OldestDueAgeCountsOnlyDueClaimableItems) {
  std::unique_ptr<App> app = makeTestApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(gauge(*app, "lark_wire_queue_oldest_due_seconds"), 0) << "empty queue";

  seedQueueItem("q-stuck", "stuck", "+14155550101", 3600);
  seedQueueItem("q-sent", "sent", "+14155550102", 3000);
  seedQueueItem("q-later", "queued", "+14155550103", 5000);
  dueIn("q-later", 600);  // old, but not due yet
  EXPECT_EQ(gauge(*app, "lark_wire_queue_oldest_due_seconds"), 0)
      << "nothing claimable is due";

  seedQueueItem("q-queued", "queued", "+14155550104", 120);
  seedQueueItem("q-retry", "pending_retry", "+14155550105", 900);
  const double age = gauge(*app, "lark_wire_queue_oldest_due_seconds");
  EXPECT_GE(age, 900);
  EXPECT_LT(age, 960) << "the pending retry due 900 s ago, not the stuck or sent items";
}

TEST_F(AlertGaugesTest, LeaseHeldFollowsThisInstancesLease) {
  std::unique_ptr<App> app = makeTestApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(gauge(*app, "lark_wire_worker_lease_held"), 0) << "the worker is not started";

  app->startWorker();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gauge(*app, "lark_wire_worker_lease_held") != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(gauge(*app, "lark_wire_worker_lease_held"), 1);

  app->stopWorker();
  EXPECT_EQ(gauge(*app, "lark_wire_worker_lease_held"), 0) << "handed back at stop";
}

}  // namespace
}  // namespace lw
