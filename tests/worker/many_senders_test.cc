// Promises that must hold with many senders at once and several holders
// of the worker in turn: the T-Mobile cap counts sends in flight, the rate
// is measured at the post (also after a database stall), a lapsed holder's
// late write lands on no later attempt, and reconciling with Twilio's list
// tolerates its clock and never posts again on a guess. The database is
// behind a relay where the test stalls it.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/queued_items.h"
#include "support/relayed_database.h"
#include "support/tcp_relay.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/worker_under_test.h"
#include "support/wait_until.h"
#include "worker/worker.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::QueuedItem;
using testing::seedQueued;
using testing::TcpRelay;
using testing::TestDatabase;
using testing::WorkerUnderTest;
using namespace std::chrono_literals;

int64_t scalar(const std::string& sql, const SqlParams& params = {}) {
  return TestDatabase::get().must(sql, params).rows[0].i64(size_t{0});
}

using testing::waitUntil;

bool drained(std::chrono::milliseconds limit) {
  return waitUntil(
      [] {
        return scalar("SELECT COUNT(*) FROM sms_queue WHERE status IN "
                      "('queued','pending_retry','sending')") == 0;
      },
      limit);
}

std::string seedTMobile(const std::string& to, const std::string& body, int64_t dueSecondsAgo) {
  const std::string id = seedQueued(QueuedItem{.to = to, .body = body, .dueSecondsAgo = dueSecondsAgo});
  TestDatabase::get().must(
      "UPDATE sms_queue SET carrier = 'T-Mobile USA, Inc.', carrier_usage_kind = "
      "'known_tmobile' WHERE id = ?",
      {id});
  return id;
}

// Claims the item as a holder whose answer from Twilio was lost and whose
// attempt has since gone stale; returns when the attempt began.
absl::Time claimAndLapse(WorkerUnderTest& holder, const std::string& id) {
  StatusOr<QueueItem> claimed = holder.queue.claimNext();
  EXPECT_TRUE(claimed.ok()) << claimed.status();
  TestDatabase::get().must(
      "UPDATE sms_queue SET processing_at = DATE_SUB(processing_at, INTERVAL 3 MINUTE) "
      "WHERE id = ?",
      {id});
  SqlResult began =
      TestDatabase::get().must("SELECT processing_at FROM sms_queue WHERE id = ?", {id});
  return began.rows.at(0).time(size_t{0}).value_or(absl::Now());
}

class ManySendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    testing::RelayedDatabase db = testing::relayedTestDatabase();
    relay = std::move(db.relay);
    cfg = testing::testConfig();
    cfg.databaseDsn = db.dsn;
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
  }
  void TearDown() override {
    relay->resume();
    twilio.releaseReplies();
    for (auto& s : stacks) s->worker.stop();
  }
  WorkerUnderTest& makeStack(int64_t sendsInFlight) {
    cfg.maxSendsInFlight = sendsInFlight;
    stacks.push_back(std::make_unique<WorkerUnderTest>(cfg));
    return *stacks.back();
  }

  Config cfg;
  FakeTwilio twilio;
  std::unique_ptr<TcpRelay> relay;
  std::vector<std::unique_ptr<WorkerUnderTest>> stacks;
};

// Eight senders, a cap of five segments and Twilio answering after 300 ms:
// each send holds its segment from its check to its record, so the others
// see it while it is in flight. Five are posted, the rest refused.
TEST_F(ManySendersTest, TheCapCountsSendsInFlight) {
  cfg.tmobileDailyCap = 5;
  for (int i = 0; i < 20; ++i) {
    seedTMobile("+1415555" + std::to_string(1000 + i), "m" + std::to_string(i), 60 - i);
  }
  twilio.setDefault(FakeTwilio::Reply::created("").after(300ms));
  WorkerUnderTest& stack = makeStack(8);
  stack.worker.start();
  ASSERT_TRUE(drained(60000ms));
  stack.worker.stop();

  EXPECT_EQ(twilio.count(), 5u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sms_queue WHERE status = 'sent'"), 5);
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(segments), 0) FROM sms_carrier_daily_usage "
                   "WHERE carrier_usage_kind = 'known_tmobile' AND event_type = 'sent'"),
            5)
      << "each send became usage with its record";
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(cap_reserved_segments), 0) FROM sms_queue"), 0)
      << "no hold outlives its send";
}

// At 10 a second with five senders, the database stalls for 2 s in the
// middle of the drain. The senders' checks all end when it comes back, yet
// no one-second window holds more than the rate plus one.
TEST_F(ManySendersTest, TheRateHoldsThroughADatabaseStall) {
  cfg.globalMps = 10;
  cfg.globalSegmentMps = 100;
  constexpr int kItems = 40;
  for (int i = 0; i < kItems; ++i) {
    seedQueued({"+1415555" + std::to_string(2000 + i), "p" + std::to_string(i), 100 - i});
  }
  WorkerUnderTest& stack = makeStack(5);
  stack.worker.start();
  ASSERT_TRUE(twilio.waitForRequests(10, 20000ms));
  relay->pause();
  std::this_thread::sleep_for(2s);
  relay->resume();
  ASSERT_TRUE(drained(60000ms));
  stack.worker.stop();

  std::vector<FakeTwilio::Request> sent = twilio.requests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kItems));
  size_t most = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    size_t inWindow = 0;
    for (size_t j = i; j < sent.size() && sent[j].receivedAt - sent[i].receivedAt < 1s; ++j) {
      ++inWindow;
    }
    most = std::max(most, inWindow);
  }
  EXPECT_LE(most, 11u) << "posts in the busiest second";
}

// Holder A's failure write is delayed until holder B has taken the item
// over and posted it; it lands between B's post and B's record. It changes
// nothing: the message is posted once (by B) and ends "sent" with B's SID.
TEST_F(ManySendersTest, ALapsedHoldersLateWriteLandsOnNoLaterAttempt) {
  const std::string id = seedQueued({"+14155553000", "take-over", 30});
  WorkerUnderTest& a = makeStack(1);
  StatusOr<QueueItem> lapsed = a.queue.claimNext();
  ASSERT_TRUE(lapsed.ok()) << lapsed.status();
  // A's lease ran out: its attempt looks stale to B, Twilio's list holds
  // nothing of it, and B queues it again, claims it and posts it.
  TestDatabase::get().must(
      "UPDATE sms_queue SET processing_at = DATE_SUB(processing_at, INTERVAL 3 MINUTE) "
      "WHERE id = ?",
      {id});
  // Written on the fake's connection thread, read here once it is done.
  std::promise<StatusOr<Settled>> lateWritten;
  twilio.onAccepted([&](const FakeTwilio::Request&, const Json&) {
    lateWritten.set_value(a.queue.recordFailure(
        *lapsed, kQueueSending,
        {.status = kQueuePendingRetry, .error = "A's failure, delayed",
         .nextAttempt = FailureRecord::NextAttempt::kNow}));
  });
  WorkerUnderTest& b = makeStack(1);
  b.worker.start();
  ASSERT_TRUE(waitUntil(
      [&] { return scalar("SELECT COUNT(*) FROM sms_queue WHERE status = 'sent'") == 1; },
      20000ms));
  b.worker.stop();

  StatusOr<Settled> lateWrite = lateWritten.get_future().get();
  ASSERT_TRUE(lateWrite.ok()) << lateWrite.status();
  EXPECT_EQ(*lateWrite, Settled::kMovedOn);
  EXPECT_EQ(twilio.count(), 1u);
  SqlResult row = TestDatabase::get().must(
      "SELECT q.status, m.twilio_message_sid FROM sms_queue q JOIN sms_messages m "
      "ON m.id = q.message_id WHERE q.id = ?",
      {id});
  EXPECT_EQ(row.rows[0].str(0), "sent");
  EXPECT_EQ(row.rows[0].str(1), twilio.created().at(0).sid);
}

// The attempt reached Twilio but its answer was lost; Twilio's clock runs
// 2 s behind the database's, so its list dates the message before the
// claim. Reconciling finds it all the same: recorded, never posted again.
TEST_F(ManySendersTest, ReconcilingToleratesTwilioClockBehind) {
  const std::string id = seedQueued({"+14155554000", "your code is 1234", 30});
  WorkerUnderTest& stack = makeStack(1);
  const absl::Time claimedAt = claimAndLapse(stack, id);
  twilio.addCreated({.sid = "SMbehind",
                     .to = "+14155554000",
                     .from = cfg.twilioSenderNumber,
                     .body = "your code is 1234",
                     .dateCreated = claimedAt - absl::Seconds(2)});
  stack.worker.start();
  ASSERT_TRUE(waitUntil(
      [&] { return scalar("SELECT COUNT(*) FROM sms_queue WHERE status = 'sent'") == 1; },
      20000ms));
  stack.worker.stop();
  EXPECT_EQ(twilio.count(), 0u) << "posted again";
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT twilio_message_sid FROM sms_messages m JOIN sms_queue q "
                      "ON q.message_id = m.id WHERE q.id = ?",
                      {id})
                .rows[0]
                .str(0),
            "SMbehind");
}

// Two messages in Twilio's list may be the lost attempt's: the item is
// parked for an operator, with its reason, and never posted again.
TEST_F(ManySendersTest, TwoPlausibleMessagesParkTheItem) {
  const std::string id = seedQueued({"+14155555000", "see you at 5", 30});
  WorkerUnderTest& stack = makeStack(1);
  const absl::Time claimedAt = claimAndLapse(stack, id);
  for (const char* sid : {"SMone", "SMtwo"}) {
    twilio.addCreated({.sid = sid,
                       .to = "+14155555000",
                       .from = cfg.twilioSenderNumber,
                       .body = "see you at 5",
                       .dateCreated = claimedAt});
  }
  stack.worker.start();
  ASSERT_TRUE(waitUntil(
      [&] { return scalar("SELECT COUNT(*) FROM sms_queue WHERE status = 'stuck'") == 1; },
      20000ms));
  stack.worker.stop();
  EXPECT_EQ(twilio.count(), 0u);
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT stuck_reason FROM sms_queue WHERE id = ?", {id})
                .rows[0]
                .str(0),
            "unknown outcome");
}

}  // namespace
}  // namespace lw
