// The worker lease on the real database: the row's taking, renewing, running
// out and handing back; which items left in flight a hand-over makes
// reconcilable; and a holder cut off from the lease (through a relay) that
// stops sending before its lease ends while another instance takes over.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/json.h"
#include "gtest/gtest.h"
#include "storage/queue_store.h"
#include "storage/worker_lease_store.h"
#include "support/fake_twilio.h"
#include "support/sent_once.h"
#include "support/tcp_relay.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/worker_under_test.h"
#include "support/wait_until.h"
#include "worker/worker_lease.h"

namespace lw {
namespace {

using testing::allSettled;
using testing::expectEachSentOnce;
using testing::FakeTwilio;
using testing::seedStream;
using testing::TcpRelay;
using testing::TestDatabase;
using testing::WorkerUnderTest;
using namespace std::chrono_literals;

std::unique_ptr<WorkerLeaseStore> openStore() {
  StatusOr<std::unique_ptr<WorkerLeaseStore>> store =
      WorkerLeaseStore::open(TestDatabase::get().dsn());
  EXPECT_TRUE(store.ok()) << errorText(store.status());
  return store.ok() ? *std::move(store) : nullptr;
}

// Makes the lease row look as if it ran out a second ago.
void runOut() {
  TestDatabase::get().must(
      "UPDATE sms_worker_lease SET expires_at = DATE_SUB(UTC_TIMESTAMP(6), INTERVAL 1 SECOND)");
}

WorkerLeaseAttempt hold(WorkerLeaseStore& store, const std::string& holder,
                        absl::Duration settle = absl::Seconds(10)) {
  StatusOr<WorkerLeaseAttempt> a = store.tryHold(holder, absl::Seconds(8), settle);
  EXPECT_TRUE(a.ok()) << errorText(a.status());
  return a.ok() ? *a : WorkerLeaseAttempt{};
}

TEST(WorkerLeaseStoreTest, TakenRenewedRunOutAndHandedBack) {
  TestDatabase::get().reset();
  std::unique_ptr<WorkerLeaseStore> store = openStore();
  ASSERT_NE(store, nullptr);

  // The first holder creates the row.
  WorkerLeaseAttempt a = hold(*store, "a");
  ASSERT_TRUE(a.held);
  EXPECT_EQ(a.row.holder, "a");
  EXPECT_TRUE(a.row.live());
  EXPECT_GT(a.row.expiresAt - a.row.databaseNow, absl::Seconds(7));
  EXPECT_LE(a.row.expiresAt - a.row.databaseNow, absl::Seconds(8));
  EXPECT_EQ(a.row.handOverSettledAt - a.row.acquiredAt, absl::Seconds(10));

  // Another instance cannot take a live lease; its holder renews it and
  // keeps its term.
  WorkerLeaseAttempt b = hold(*store, "b");
  EXPECT_FALSE(b.held);
  EXPECT_EQ(b.row.holder, "a");
  WorkerLeaseAttempt renewed = hold(*store, "a");
  ASSERT_TRUE(renewed.held);
  EXPECT_EQ(renewed.row.acquiredAt, a.row.acquiredAt);
  EXPECT_EQ(renewed.row.handOverSettledAt, a.row.handOverSettledAt);
  EXPECT_GE(renewed.row.expiresAt, a.row.expiresAt);

  // Once it ran out another takes it: a new term, whose hand-over waits
  // for the longer settle of the two holders.
  runOut();
  WorkerLeaseAttempt taken = hold(*store, "b", absl::Seconds(4));
  ASSERT_TRUE(taken.held);
  EXPECT_EQ(taken.row.holder, "b");
  EXPECT_GT(taken.row.acquiredAt, a.row.acquiredAt);
  EXPECT_EQ(taken.row.handOverSettledAt - taken.row.acquiredAt, absl::Seconds(10));
  EXPECT_FALSE(hold(*store, "a").held);

  // Only the holder hands it back, and then anyone takes it at once.
  ASSERT_TRUE(store->release("a").ok());
  EXPECT_FALSE(hold(*store, "c").held);
  ASSERT_TRUE(store->release("b").ok());
  WorkerLeaseAttempt c = hold(*store, "c");
  ASSERT_TRUE(c.held);

  // A holder whose own lease ran out starts a new term when it takes it
  // again: items claimed meanwhile count as another holder's.
  runOut();
  WorkerLeaseAttempt again = hold(*store, "c");
  ASSERT_TRUE(again.held);
  EXPECT_GT(again.row.acquiredAt, c.row.acquiredAt);

  StatusOr<WorkerLeaseRow> read = readWorkerLease(TestDatabase::get().pool());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->holder, "c");
}

// An item "sending" since `claimedSecondsAgo`.
std::string seedSending(int64_t claimedSecondsAgo) {
  std::string id = newId(), qid = newId();
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "source, estimated_segments, carrier_usage_kind, created_at, updated_at) VALUES (?, ?, "
      "'outbound', '', '+14155550100', 'x', 'sending', 'api', 1, 'unknown_carrier', "
      "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
      {id, qid});
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
      "max_attempts, attempts, estimated_segments, carrier_usage_kind, next_attempt_at, "
      "processing_at, created_at, updated_at) VALUES (?, ?, '+14155550100', '', 'x', 'sending', "
      "'api', 5, 1, 1, 'unknown_carrier', UTC_TIMESTAMP(6), "
      "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
      {qid, id, claimedSecondsAgo});
  return qid;
}

TEST(WorkerLeaseStoreTest, HandOverMakesEarlierClaimsReconcilableOnceSettled) {
  struct Case {
    const char* name;
    bool lease;
    int64_t acquiredSecondsAgo;
    int64_t settledSecondsAgo;  // negative: settles in the future
    int64_t claimedSecondsAgo;
    bool wantStale;
  };
  const Case cases[] = {
      {"no lease, claimed a minute ago", false, 0, 0, 60, false},
      {"no lease, claimed three minutes ago", false, 0, 0, 180, true},
      {"claimed before the taking over, settled", true, 30, 10, 40, true},
      {"claimed just before the taking over, settled", true, 30, 1, 31, true},
      {"claimed after the taking over", true, 30, 10, 20, false},
      {"claimed before the taking over, not settled yet", true, 5, -5, 40, false},
      {"three minutes old, not settled yet", true, 5, -5, 180, true},
  };
  QueueStore queue(TestDatabase::get().pool());
  for (const Case& c : cases) {
    TestDatabase::get().reset();
    if (c.lease) {
      TestDatabase::get().must(
          "INSERT INTO sms_worker_lease (name, holder, acquired_at, renewed_at, expires_at, "
          "sends_settle_ms, handover_settled_at) VALUES (?, 'b', "
          "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), UTC_TIMESTAMP(6), "
          "DATE_ADD(UTC_TIMESTAMP(6), INTERVAL 8 SECOND), 20000, "
          "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND))",
          {std::string(kWorkerLeaseName), c.acquiredSecondsAgo, c.settledSecondsAgo});
    }
    const std::string qid = seedSending(c.claimedSecondsAgo);
    StatusOr<std::vector<StaleSend>> stale = queue.staleSends(10);
    ASSERT_TRUE(stale.ok()) << c.name;
    const bool listed = std::any_of(stale->begin(), stale->end(),
                                    [&](const StaleSend& s) { return s.item.id == qid; });
    EXPECT_EQ(listed, c.wantStale) << c.name;
  }
}

// ---- Two holders in one process --------------------------------------------

constexpr int kMessages = 60;

std::string phoneOf(int i) { return absl::StrCat("+1415555", 1000 + i); }

using testing::waitUntil;

// The lease's connection alone goes through the relay, so the holder's
// worker could go on sending: only the lease stops it, before the lease
// ends in the database. Then the other instance takes over and finishes.
TEST(WorkerLeaseTest, HolderThatCannotRenewStopsSendingBeforeItsLeaseEnds) {
  TestDatabase::get().reset();
  FakeTwilio fake;
  Config base = testing::testConfig();
  base.twilioApiBaseUrl = fake.baseUrl();
  base.globalMps = 5;
  base.globalSegmentMps = 5;
  base.tmobileDailyCap = 0;
  base.requestTimeout = absl::Seconds(2);
  Config cfgA = base, cfgB = base;
  cfgA.twilioSenderNumber = "+15550000001";
  cfgB.twilioSenderNumber = "+15550000002";
  seedStream(kMessages, phoneOf);

  StatusOr<Dsn> db = parseDsn(TestDatabase::get().dsn());
  ASSERT_TRUE(db.ok());
  TcpRelay relay(db->host, static_cast<int>(db->port));
  Config leaseCfgA = cfgA;
  leaseCfgA.databaseDsn = testing::dsnThroughPort(*db, relay.port());

  const absl::Time wall0 = absl::Now();
  const auto steady0 = std::chrono::steady_clock::now();
  auto wallOf = [&](std::chrono::steady_clock::time_point t) {
    return wall0 + absl::FromChrono(t - steady0);
  };

  WorkerUnderTest a(cfgA), b(cfgB);
  WorkerLease leaseA(leaseCfgA, *a.pool, a.worker);
  WorkerLease leaseB(cfgB, *b.pool, b.worker);
  leaseA.start();
  ASSERT_TRUE(waitUntil([&] { return leaseA.status().held; }, 10000ms));
  leaseB.start();
  ASSERT_TRUE(fake.waitForRequests(5, 20000ms));
  relay.cut();

  // A's lease as the database last saw it, until B has it.
  absl::Time endOfA = absl::InfinitePast();
  ASSERT_TRUE(waitUntil(
      [&] {
        StatusOr<WorkerLeaseRow> row = readWorkerLease(TestDatabase::get().pool());
        if (!row.ok()) return false;
        if (row->holder == leaseA.instanceId()) endOfA = row->expiresAt;
        return row->holder == leaseB.instanceId();
      },
      30000ms));
  ASSERT_NE(endOfA, absl::InfinitePast());
  EXPECT_FALSE(leaseA.status().held);
  ASSERT_TRUE(allSettled(60000ms));

  std::vector<FakeTwilio::Request> posts = fake.requests();
  absl::Time lastOfA = absl::InfinitePast(), firstOfB = absl::InfiniteFuture();
  for (const auto& r : posts) {
    if (r.get("From") == cfgA.twilioSenderNumber) lastOfA = std::max(lastOfA, wallOf(r.receivedAt));
    if (r.get("From") == cfgB.twilioSenderNumber) firstOfB = std::min(firstOfB, wallOf(r.receivedAt));
  }
  ASSERT_NE(lastOfA, absl::InfinitePast());
  ASSERT_NE(firstOfB, absl::InfiniteFuture()) << "B finished the stream";
  EXPECT_LT(lastOfA, endOfA) << "A stopped sending before its lease ended";
  EXPECT_LT(lastOfA, firstOfB);
  expectEachSentOnce(fake, kMessages);
  leaseB.stop();
  leaseA.stop();
}

}  // namespace
}  // namespace lw
