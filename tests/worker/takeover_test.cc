// Several lark-wire processes on one database and one fake Twilio, with the
// same settings: exactly one runs the worker. When the holder is killed
// mid-stream another takes over and finishes, and every message is posted
// exactly once; an instance with the worker off never sends.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/json.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "storage/worker_lease_store.h"
#include "support/live_service.h"
#include "support/sent_once.h"
#include "support/tcp_relay.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::allSettled;
using testing::expectEachSentOnce;
using testing::FakeTwilio;
using testing::seedStream;
using testing::LiveService;
using testing::TestDatabase;
using namespace std::chrono_literals;

std::string phoneOf(int i) { return absl::StrCat("+1415555", 2000 + i); }

// The settings every instance shares.
std::map<std::string, std::string> settings(const std::string& worker = "on") {
  return {{"LARK_WIRE_WORKER", worker},
          {"LARK_WIRE_GLOBAL_MPS", "10"},
          {"LARK_WIRE_GLOBAL_SEGMENT_MPS", "10"},
          {"LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP", "0"},
          // Items a killed holder left in flight settle this much plus a
          // margin after the taking over.
          {"LARK_WIRE_REQUEST_TIMEOUT_SECONDS", "3"}};
}

Json workerOf(const LiveService& s) {
  int status = 0;
  Json body = s.callJson("GET", "/api/internal/status", nullptr, &status);
  EXPECT_EQ(status, 200);
  return body.is_object() ? body["worker"] : Json();
}

TEST(TakeOverTest, SecondInstanceTakesOverFromAKilledHolderAndPostsEachMessageOnce) {
  constexpr int kMessages = 40;
  TestDatabase::get().reset();
  FakeTwilio fake;
  LiveService a(fake, settings());
  ASSERT_TRUE(a.started()) << a.log();
  ASSERT_TRUE(a.waitForLog("worker lease: taken by", 20000)) << a.log();
  LiveService b(fake, settings());
  ASSERT_TRUE(b.started()) << b.log();
  Json workerA = workerOf(a), workerB = workerOf(b);
  EXPECT_EQ(workerA["lease_held"], true);
  EXPECT_EQ(workerB["lease_held"], false);
  EXPECT_EQ(workerB["lease_holder"], workerA["instance_id"]);
  EXPECT_NE(workerA["instance_id"], workerB["instance_id"]);

  seedStream(kMessages, phoneOf);
  ASSERT_TRUE(fake.waitForRequests(10, 30000ms));
  // The next send reaches Twilio, which creates the message, but its answer
  // never comes back: the holder dies with the item "sending".
  const size_t before = fake.count();
  fake.holdReplies();
  ASSERT_TRUE(fake.waitForRequests(before + 1, 10000ms));
  a.signal(SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  fake.releaseReplies();

  ASSERT_TRUE(b.waitForLog("worker lease: taken by", 30000)) << b.log();
  // A correctness bound, not a speed goal: the lease runs 7 s and the
  // others look every second.
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 15s);
  ASSERT_TRUE(allSettled(90000ms)) << b.log();
  expectEachSentOnce(fake, kMessages);
  EXPECT_EQ(workerOf(b)["lease_held"], true);
}

// The holder loses its database (through a relay) just as Twilio takes a
// send: it cannot record it, nor renew. Nothing is posted from then until
// its lease has ended in the database; the other instance takes over,
// reconciles the unrecorded send with Twilio's list and finishes.
TEST(TakeOverTest, HolderCutFromTheDatabaseStopsAndTheOtherTakesOverWithoutDoublePosts) {
  constexpr int kMessages = 30;
  TestDatabase::get().reset();
  FakeTwilio fake;
  StatusOr<Dsn> db = parseDsn(TestDatabase::get().dsn());
  ASSERT_TRUE(db.ok());
  testing::TcpRelay relay(db->host, static_cast<int>(db->port));
  std::map<std::string, std::string> cutOff = settings();
  cutOff["LARK_WIRE_MARIADB_DSN"] = testing::dsnThroughPort(*db, relay.port());
  const absl::Time wall0 = absl::Now();
  const auto steady0 = std::chrono::steady_clock::now();

  LiveService a(fake, cutOff);
  ASSERT_TRUE(a.started()) << a.log();
  ASSERT_TRUE(a.waitForLog("worker lease: taken by", 20000)) << a.log();
  const std::string idOfA = workerOf(a)["instance_id"];
  LiveService b(fake, settings());
  ASSERT_TRUE(b.started()) << b.log();

  seedStream(kMessages, phoneOf);
  ASSERT_TRUE(fake.waitForRequests(5, 30000ms));
  const size_t before = fake.count();
  fake.holdReplies();
  ASSERT_TRUE(fake.waitForRequests(before + 1, 10000ms));
  relay.cut();
  const auto cutAt = std::chrono::steady_clock::now();
  fake.releaseReplies();

  // A's lease as the database last saw it.
  absl::Time endOfA = absl::InfinitePast();
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < end) {
    StatusOr<WorkerLeaseRow> row = readWorkerLease(TestDatabase::get().pool());
    if (row.ok() && row->holder == idOfA) endOfA = row->expiresAt;
    taken = row.ok() && row->holder != idOfA;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(taken) << b.log();
  ASSERT_NE(endOfA, absl::InfinitePast());
  ASSERT_TRUE(allSettled(90000ms)) << b.log();

  for (const auto& r : fake.requests()) {
    if (r.receivedAt <= cutAt) continue;
    EXPECT_GT(wall0 + absl::FromChrono(r.receivedAt - steady0), endOfA)
        << r.get("Body") << " posted after the cut while A's lease ran";
  }
  expectEachSentOnce(fake, kMessages);
  EXPECT_EQ(workerOf(b)["lease_held"], true);
}

// The API-only instance has a Twilio of its own, which must never hear from
// it; the other instance sends everything.
TEST(TakeOverTest, InstanceWithTheWorkerOffNeverSends) {
  constexpr int kMessages = 5;
  TestDatabase::get().reset();
  FakeTwilio fake, twilioOfOff;
  LiveService off(twilioOfOff, settings("off"));
  ASSERT_TRUE(off.started()) << off.log();
  ASSERT_TRUE(off.waitForLog("this instance serves the API only", 10000)) << off.log();
  seedStream(kMessages, phoneOf);
  Json idle = workerOf(off);
  EXPECT_EQ(idle["worker_enabled"], false);
  EXPECT_EQ(idle["lease_held"], false);
  EXPECT_EQ(idle["lease_holder"], "");

  LiveService on(fake, settings());
  ASSERT_TRUE(on.started()) << on.log();
  ASSERT_TRUE(allSettled(30000ms)) << on.log();
  expectEachSentOnce(fake, kMessages);
  EXPECT_EQ(twilioOfOff.count(), 0u);
  EXPECT_EQ(twilioOfOff.lookupCount(), 0u);
  EXPECT_EQ(workerOf(off)["lease_holder"], workerOf(on)["instance_id"]);
  EXPECT_EQ(off.log().find("worker lease: taken by"), std::string::npos);
}

}  // namespace
}  // namespace lw
