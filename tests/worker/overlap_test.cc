// Several sends in flight at once: the worker's senders against a fake
// Twilio that holds or delays its answers, and the claim they share, on the
// real database.
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/queued_items.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/worker_under_test.h"
#include "worker/worker.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::optIn;
using testing::queuedRow;
using testing::QueuedItem;
using testing::QueuedRow;
using testing::seedQueued;
using testing::TestDatabase;
using testing::WorkerUnderTest;
using namespace std::chrono_literals;

int64_t countWithStatus(const std::string& status) {
  return TestDatabase::get()
      .must("SELECT COUNT(*) AS n FROM sms_queue WHERE status = ?", {status})
      .rows[0]
      .i64("n");
}

// Waits, at most `limit`, until `n` items have the status.
bool waitForStatusCount(const std::string& status, int64_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (countWithStatus(status) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool drained(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    SqlResult r = TestDatabase::get().must(
        "SELECT COUNT(*) AS n FROM sms_queue WHERE status IN ('queued','pending_retry',"
        "'sending')");
    if (r.rows[0].i64("n") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The bodies the fake was sent to each number, in arrival order.
std::map<std::string, std::vector<std::string>> bodiesByNumber(const FakeTwilio& twilio) {
  std::map<std::string, std::vector<std::string>> out;
  for (const FakeTwilio::Request& r : twilio.requests()) out[r.get("To")].push_back(r.get("Body"));
  return out;
}

class OverlapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    cfg = testing::testConfig();
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
  }
  void TearDown() override {
    twilio.releaseReplies();
    if (stack) stack->worker.stop();
  }
  Worker& makeWorker(int64_t sendsInFlight) {
    cfg.maxSendsInFlight = sendsInFlight;
    stack = std::make_unique<WorkerUnderTest>(cfg);
    return stack->worker;
  }

  Config cfg;
  FakeTwilio twilio;
  std::unique_ptr<WorkerUnderTest> stack;
};

// Four senders, five numbers, two of them with three messages each: four
// sends are in flight at once, each to another number; one number's
// messages go out one at a time, in due order; every message goes once.
TEST_F(OverlapTest, SeveralInFlightNeverTwoToOneNumberAndOrderKept) {
  const std::vector<QueuedItem> items = {
      {"+14155550101", "a1", 60}, {"+14155550101", "a2", 50}, {"+14155550101", "a3", 40},
      {"+14155550102", "b1", 59}, {"+14155550102", "b2", 49}, {"+14155550102", "b3", 39},
      {"+14155550103", "c1", 58}, {"+14155550104", "d1", 57}, {"+14155550105", "e1", 56},
  };
  for (const QueuedItem& i : items) seedQueued(i);
  // Answers come a little late, so sends that were let overlap would.
  twilio.setDefault(FakeTwilio::Reply::created("").after(20ms));
  twilio.holdReplies();
  Worker& w = makeWorker(4);
  w.start();

  ASSERT_TRUE(twilio.waitForRequests(4, 10000ms));
  // Every sender is waiting for its held answer: four in flight together.
  EXPECT_EQ(twilio.mostSendsOpen(), 4u);
  EXPECT_EQ(stack->metrics.sendsInFlight.value(), 4);
  std::set<std::string> numbers;
  for (const FakeTwilio::Request& r : twilio.requests()) numbers.insert(r.get("To"));
  EXPECT_EQ(numbers.size(), 4u) << "four numbers, one send each";
  WorkerStatus st = w.status();
  EXPECT_EQ(st.state, "processing");
  EXPECT_TRUE(st.processing);
  EXPECT_FALSE(st.currentQueueId.empty());

  twilio.releaseReplies();
  ASSERT_TRUE(drained(30000ms));
  w.stop();

  EXPECT_EQ(twilio.count(), items.size());
  EXPECT_LE(twilio.mostSendsOpen(), 4u);
  EXPECT_EQ(twilio.mostSendsOpenToOneNumber(), 1u);
  std::map<std::string, std::vector<std::string>> byNumber = bodiesByNumber(twilio);
  EXPECT_EQ(byNumber["+14155550101"], (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(byNumber["+14155550102"], (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(countWithStatus("sent"), static_cast<int64_t>(items.size()));
  EXPECT_EQ(stack->metrics.sendsInFlight.value(), 0);
  EXPECT_EQ(w.status().state, "stopped");
}

// The senders share the pacing clocks: at 20 a second, send i starts at
// least i * 50 ms after the first (one slot of slack for the first
// request's own delay, as with one sender), however many are in flight.
TEST_F(OverlapTest, PacingHoldsAcrossSenders) {
  cfg.globalMps = 20;
  constexpr int kItems = 16;
  for (int i = 0; i < kItems; ++i) {
    seedQueued({"+1415555020" + std::to_string(i % 8), "m" + std::to_string(i), 100 - i});
  }
  Worker& w = makeWorker(8);
  w.start();
  ASSERT_TRUE(twilio.waitForRequests(kItems, 60000ms));
  ASSERT_TRUE(drained(30000ms));
  w.stop();
  std::vector<FakeTwilio::Request> sent = twilio.requests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kItems));
  for (int i = 2; i < kItems; ++i) {
    EXPECT_GE(sent[i].receivedAt - sent[0].receivedAt, (i - 1) * 50ms) << i;
  }
  EXPECT_EQ(twilio.mostSendsOpenToOneNumber(), 1u);
}

// A STOP stored while sends wait for their slots stops the send to that
// number only: each sender checks its item after its own wait.
TEST_F(OverlapTest, StopStoredDuringTheWaitStopsThatNumberOnly) {
  const std::string stopped = seedQueued({"+14155550301", "to the stopped number", 20});
  const std::string other = seedQueued({"+14155550302", "to the other number", 10});
  Worker& w = makeWorker(2);
  stack->pacer.setDuringWaitForTest([] {
    TestDatabase::get().must(
        "UPDATE sms_consent_numbers SET status = 'out', manually_opted_out = TRUE "
        "WHERE phone_e164 = ?",
        {std::string("+14155550301")});
  });
  w.start();
  ASSERT_TRUE(drained(20000ms));
  w.stop();
  ASSERT_EQ(twilio.count(), 1u);
  EXPECT_EQ(twilio.requests()[0].get("To"), "+14155550302");
  EXPECT_EQ(queuedRow(stopped).status, "stuck");
  EXPECT_EQ(queuedRow(other).status, "sent");
}

// A stop while one send is posted (its answer held) and two more wait for
// their slots: the posted one finishes and is recorded, the two go back to
// the queue as they were, and nothing more is posted.
TEST_F(OverlapTest, StopWaitsForPostedSendsAndGivesBackTheUnposted) {
  // One segment a second, and 30 segments for the first item: the next
  // slots are half a minute away, far beyond the test.
  cfg.globalSegmentMps = 1;
  const std::string posted = seedQueued({"+14155550401", "posted", 30, 30});
  const std::string waitingA = seedQueued({"+14155550402", "waiting a", 20});
  const std::string waitingB = seedQueued({"+14155550403", "waiting b", 10});
  const QueuedRow beforeA = queuedRow(waitingA), beforeB = queuedRow(waitingB);
  twilio.holdReplies();
  Worker& w = makeWorker(3);
  w.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 10000ms));
  ASSERT_TRUE(waitForStatusCount("sending", 3, 10000ms)) << "all three claimed";

  w.requestStop();
  twilio.releaseReplies();
  w.stop();
  EXPECT_EQ(twilio.count(), 1u);
  EXPECT_EQ(queuedRow(posted).status, "sent");
  for (const auto& [qid, before] : {std::pair{waitingA, beforeA}, std::pair{waitingB, beforeB}}) {
    const QueuedRow after = queuedRow(qid);
    EXPECT_EQ(after.status, "queued");
    EXPECT_EQ(after.messageStatus, "queued");
    EXPECT_EQ(after.attempts, 0) << "no attempt counted";
    EXPECT_EQ(after.due, before.due) << "due as before";
    EXPECT_TRUE(after.processingAtNull);
  }
  EXPECT_EQ(w.status().state, "stopped");
}

// Once requestStop() has returned, no post begins: a pass claims the item
// and gives it back unsent. start() after requestStop() alone starts a
// fresh run.
TEST_F(OverlapTest, NoPostBeginsAfterRequestStop) {
  const std::string qid = seedQueued({"+14155550501", "after the stop", 5});
  const QueuedRow before = queuedRow(qid);
  Worker& w = makeWorker(2);
  w.requestStop();
  EXPECT_TRUE(w.processOnce()) << "claimed";
  EXPECT_EQ(twilio.count(), 0u);
  const QueuedRow after = queuedRow(qid);
  EXPECT_EQ(after.status, "queued");
  EXPECT_EQ(after.attempts, 0);
  EXPECT_EQ(after.due, before.due);

  w.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 10000ms));
  w.requestStop();
  w.start();  // waits for the run asked to stop, then starts again
  EXPECT_TRUE(w.status().running);
  ASSERT_TRUE(drained(10000ms));
  w.stop();
  EXPECT_EQ(twilio.count(), 1u);
  EXPECT_EQ(queuedRow(qid).status, "sent");
}

// Six senders behind a paced backlog: at most two claimed items wait for
// their slot, so a high-priority item queued after the first post is
// claimed as soon as one of those two posts and goes out fourth, not
// behind every sender that could have claimed ahead of its slot.
TEST_F(OverlapTest, AtMostTwoClaimedAheadSoAHighItemGoesNext) {
  cfg.globalMps = 2;  // a slot every 500 ms: time to queue the high item between two
  for (int i = 0; i < 8; ++i) {
    seedQueued({"+1415555" + std::to_string(1100 + i), "backlog " + std::to_string(i), 60 - i});
  }
  Worker& w = makeWorker(6);
  w.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 10000ms));
  ASSERT_TRUE(waitForStatusCount("sending", 2, 10000ms)) << "two claimed for the next slots";
  const std::string high = seedQueued({"+14155551200", "code 123456", 0});
  TestDatabase::get().must("UPDATE sms_queue SET priority = 'high' WHERE id = ?", {high});
  ASSERT_EQ(twilio.count(), 1u) << "queued before the second post";
  ASSERT_TRUE(twilio.waitForRequests(4, 10000ms));
  w.stop();
  EXPECT_EQ(twilio.requests()[3].get("Body"), "code 123456");
  EXPECT_EQ(countWithStatus("sending"), 0);
}

}  // namespace
}  // namespace lw
