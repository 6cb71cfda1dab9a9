// The worker under faults, against the real database and the fake Twilio,
// counted at the fake: the database cut (through a relay) between Twilio's
// answer and the write, or in the middle of a claim, and the service killed
// during a send. Each message Twilio accepted is posted exactly once, and
// nothing is posted after a stored STOP.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/stores.h"
#include "support/worker_under_test.h"
#include "support/relayed_database.h"
#include "support/tcp_relay.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "worker/worker.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::TcpRelay;
using testing::TestDatabase;
using testing::WorkerUnderTest;
using namespace std::chrono_literals;

constexpr char kPhone[] = "+14155550100";

void optIn() {
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', "
      "'test') ON DUPLICATE KEY UPDATE status = 'in'",
      {std::string(kPhone)});
}

void storeStop() {
  TestDatabase::get().must(
      "UPDATE sms_consent_numbers SET status = 'out', manually_opted_out = TRUE, "
      "last_keyword = 'STOP' WHERE phone_e164 = ?",
      {std::string(kPhone)});
}

// A queued item as intake leaves it, created `ageSeconds` ago; its queue id.
std::string seed(const std::string& body, int64_t ageSeconds = 0) {
  std::string id = newId(), qid = newId();
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "source, estimated_segments, carrier_usage_kind, created_at, updated_at) VALUES (?, ?, "
      "'outbound', '', ?, ?, 'queued', 'api', 1, 'unknown_carrier', UTC_TIMESTAMP(6), "
      "UTC_TIMESTAMP(6))",
      {id, qid, std::string(kPhone), body});
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
      "max_attempts, estimated_segments, carrier_usage_kind, next_attempt_at, created_at, "
      "updated_at) VALUES (?, ?, ?, '', ?, 'queued', 'api', 5, 1, 'unknown_carrier', "
      "UTC_TIMESTAMP(6), DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), UTC_TIMESTAMP(6))",
      {qid, id, std::string(kPhone), body, ageSeconds});
  return qid;
}

struct Row {
  std::string status;
  std::string messageStatus;
  std::string sid;
};

Row row(const std::string& qid) {
  SqlResult r = TestDatabase::get().must(
      "SELECT q.status, m.status AS m_status, COALESCE(m.twilio_message_sid, '') AS sid "
      "FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id WHERE q.id = ?",
      {qid});
  if (r.rows.empty()) return {};
  return {r.rows[0].str("status"), r.rows[0].str("m_status"), r.rows[0].str("sid")};
}

// Makes the item's claim look older than the stale window, as if the
// restart came minutes later.
void ageClaim(const std::string& qid) {
  TestDatabase::get().must(
      "UPDATE sms_queue SET processing_at = DATE_SUB(processing_at, INTERVAL 3 MINUTE) "
      "WHERE id = ?",
      {qid});
}

// Waits until the item is neither waiting nor in flight, at most `limit`.
bool settled(const std::string& qid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string s = row(qid).status;
    if (s != "queued" && s != "pending_retry" && s != "sending") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool hasLine(testing::LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class WorkerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    testing::RelayedDatabase db = testing::relayedTestDatabase();
    relay = std::move(db.relay);
    cfg = testing::testConfig();
    // The worker's database is behind the relay; the test's own is not.
    cfg.databaseDsn = db.dsn;
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
    optIn();
  }
  void TearDown() override {
    if (stack) stack->worker.stop();
  }
  Worker& makeWorker() {
    if (stack) stack->worker.stop();
    stack = std::make_unique<WorkerUnderTest>(cfg);
    return stack->worker;
  }

  Config cfg;
  FakeTwilio twilio;
  std::unique_ptr<TcpRelay> relay;
  std::unique_ptr<WorkerUnderTest> stack;
};

// Twilio accepted; the database went away before the result was written.
// The worker keeps the result, claims nothing else, and writes it once the
// database is back.
TEST_F(WorkerFaultTest, DatabaseCutBetweenTwilioAnswerAndTheWrite) {
  std::string first = seed("first", 2);
  std::string second = seed("second", 1);
  twilio.holdReplies();
  Worker& w = makeWorker();
  w.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 10000ms));
  relay->cut();
  twilio.releaseReplies();
  // Several writes were tried and refused: the worker is still at it.
  ASSERT_TRUE(relay->waitForRefused(3, 20000));
  EXPECT_EQ(twilio.count(), 1u) << "nothing else claimed meanwhile";
  relay->restore();
  ASSERT_TRUE(settled(first, 20000ms));
  ASSERT_TRUE(settled(second, 20000ms));
  w.stop();

  ASSERT_EQ(twilio.acceptedCount(), 2u);
  EXPECT_EQ(twilio.count(), 2u);
  EXPECT_EQ(twilio.requests()[0].get("Body"), "first");
  Row a = row(first), b = row(second);
  EXPECT_EQ(a.status, "sent");
  EXPECT_EQ(a.messageStatus, "sent");
  EXPECT_EQ(a.sid, twilio.created()[0].sid);
  EXPECT_EQ(b.status, "sent");
  EXPECT_EQ(b.sid, twilio.created()[1].sid);
}

// A stop while the result cannot be written waits only its grace, says what
// is left, and leaves the item "sending"; the next start finds the message
// in Twilio's list and records it without posting again.
TEST_F(WorkerFaultTest, StopGivesUpTheWriteAndTheNextStartReconciles) {
  testing::LogCapture log;
  std::string qid = seed("only");
  twilio.holdReplies();
  Worker& w = makeWorker();
  w.setRecordGraceForTest(absl::Milliseconds(200));
  w.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 10000ms));
  relay->cut();
  twilio.releaseReplies();
  ASSERT_TRUE(relay->waitForRefused(1, 20000));
  w.stop();
  EXPECT_TRUE(hasLine(log, "given up at stop"));
  EXPECT_EQ(row(qid).status, "sending");
  EXPECT_EQ(row(qid).sid, "");

  relay->restore();
  ageClaim(qid);
  makeWorker().start();
  ASSERT_TRUE(settled(qid, 20000ms));
  Row r = row(qid);
  EXPECT_EQ(r.status, "sent");
  ASSERT_EQ(twilio.acceptedCount(), 1u);
  EXPECT_EQ(r.sid, twilio.created()[0].sid);
  EXPECT_EQ(twilio.count(), 1u);
}

// The connection drops in the middle of the claim: before its COMMIT reaches
// the server (rolled back: the item is still queued and claimed again) or
// after (committed, but the answer lost: the worker finds its claim by the
// claim token and goes on with it). Either way it is posted once.
TEST_F(WorkerFaultTest, DatabaseCutMidClaim) {
  for (bool commitArrives : {false, true}) {
    SCOPED_TRACE(commitArrives ? "commit arrives" : "commit lost");
    TestDatabase::get().reset();
    optIn();
    FakeTwilio fake;
    cfg.twilioApiBaseUrl = fake.baseUrl();
    std::string qid = seed("claimed");
    relay->cutWhenClientSends("COMMIT", commitArrives);
    Worker& w = makeWorker();
    w.setStaleRecoveryIntervalForTest(absl::Milliseconds(50));
    w.start();
    ASSERT_TRUE(relay->waitForTriggered(10000));
    ASSERT_TRUE(settled(qid, 20000ms));
    w.stop();
    EXPECT_EQ(row(qid).status, "sent");
    EXPECT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.acceptedCount(), 1u);
  }
}

// The service killed (SIGKILL) while Twilio holds its answer to a send, then
// started again minutes later: counted at the fake, a message Twilio took is
// never posted again, one it did not take is posted once more, and none is
// posted after a STOP stored meanwhile.
TEST_F(WorkerFaultTest, ServiceKilledDuringASend) {
  struct Case {
    const char* name;
    FakeTwilio::Reply reply;
    bool stopWhileDown;
    std::string wantStatus;
    size_t wantPosts, wantAccepted;
  } cases[] = {
      {"Twilio took it", FakeTwilio::Reply::created(""), false, "sent", 1, 1},
      {"Twilio failed it", FakeTwilio::Reply::error(500, nullptr, nullptr), false, "sent", 2, 1},
      {"Twilio failed it, then STOP", FakeTwilio::Reply::error(500, nullptr, nullptr), true,
       "stuck", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase::get().reset();
    optIn();
    FakeTwilio fake;
    const std::map<std::string, std::string> env = {
        {"LARK_WIRE_INTERNAL_API_TOKEN", "startup-test-token-0123456789abcdef0123"},
        {"LARK_WIRE_MARIADB_DSN", TestDatabase::get().dsn()},
        {"LARK_WIRE_PORT", "0"},
        {"LARK_WIRE_GLOBAL_MPS", "1000"},
        {"LARK_WIRE_GLOBAL_SEGMENT_MPS", "1000"},
        {"TWILIO_ACCOUNT_SID", "ACtest"},
        {"TWILIO_AUTH_TOKEN", "authtoken"},
        {"TWILIO_SENDER_NUMBER", "+15550000000"},
        {"LARK_WIRE_TWILIO_API_BASE_URL", fake.baseUrl()}};
    std::string qid = seed("kill me softly");
    fake.script(c.reply);
    fake.holdReplies();
    {
      testing::ServiceProcess service(env);
      ASSERT_TRUE(service.started());
      ASSERT_TRUE(fake.waitForRequests(1, 20000ms)) << service.log();
      service.signal(SIGKILL);
      EXPECT_EQ(service.waitExit(), -1) << "ended by the signal";
    }
    fake.releaseReplies();
    ASSERT_EQ(row(qid).status, "sending");
    if (c.stopWhileDown) storeStop();
    const size_t postsBeforeRestart = fake.count();
    ageClaim(qid);

    testing::ServiceProcess service(env);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(settled(qid, 30000ms)) << service.log();
    Row r = row(qid);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(fake.count(), c.wantPosts);
    EXPECT_EQ(fake.acceptedCount(), c.wantAccepted);
    if (c.wantAccepted == 1) EXPECT_EQ(r.sid, fake.created()[0].sid);
    if (c.stopWhileDown) EXPECT_EQ(fake.count(), postsBeforeRestart) << "none after the STOP";
  }
}

}  // namespace
}  // namespace lw
