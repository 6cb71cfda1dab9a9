// The worker lease when the database's clock moves: instance A holds it on
// node 1, instance B watches it on node 2, whose clock runs 2 s ahead, so B
// sees A's lease end 2 s before A's own node would. A is cut from the
// database mid-stream; B must not start sending until A has stopped, and
// every message is still posted once.
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "storage/db.h"
#include "support/fake_twilio.h"
#include "support/galera_cluster.h"
#include "support/live_service.h"
#include "support/tcp_relay.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::GaleraCluster;
using testing::LiveService;
using testing::settledOn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> settingsFor(const std::string& dsn) {
  return {{"LARK_WIRE_MARIADB_DSN", dsn},
          {"LARK_WIRE_DB_SINGLE_WRITER", "true"},
          {"LARK_WIRE_GLOBAL_MPS", "10"},
          {"LARK_WIRE_GLOBAL_SEGMENT_MPS", "10"},
          {"LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP", "0"},
          {"LARK_WIRE_REQUEST_TIMEOUT_SECONDS", "3"}};
}

// Runs `sql` on `node`; a certification conflict with the other node's
// writes (reported as a deadlock) is run again, as the service would.
void mustExec(Pool& node, const std::string& sql, const SqlParams& params) {
  StatusOr<uint64_t> r = node.exec(sql, params);
  for (int again = 0; again < 3 && !r.ok() && sqlErrno(r.status()) == 1213; ++again) {
    r = node.exec(sql, params);
  }
  ASSERT_TRUE(r.ok()) << errorText(r.status());
}

// `n` opted-in numbers, each with one message due now, queued on `node`.
void seed(Pool& node, const std::string& db, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string phone = absl::StrCat("+1415555", 4000 + i);
    const std::string id = newId(), qid = newId(), body = absl::StrCat("c", i);
    mustExec(node,
             absl::StrCat("INSERT INTO ", db,
                          ".sms_consent_numbers (phone_e164, status, status_source) "
                          "VALUES (?, 'in', 'test')"),
             {phone});
    mustExec(node,
             absl::StrCat("INSERT INTO ", db,
                          ".sms_messages (id, queue_id, direction, phone_from, phone_to, body, "
                          "status, source, estimated_segments, carrier_usage_kind, created_at, "
                          "updated_at) VALUES (?, ?, 'outbound', '', ?, ?, 'queued', 'api', 1, "
                          "'unknown_carrier', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))"),
             {id, qid, phone, body});
    mustExec(node,
             absl::StrCat("INSERT INTO ", db,
                          ".sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
                          "max_attempts, estimated_segments, carrier_usage_kind, next_attempt_at, "
                          "created_at, updated_at) VALUES (?, ?, ?, '', ?, 'queued', 'api', 5, 1, "
                          "'unknown_carrier', UTC_TIMESTAMP(6), DATE_ADD(UTC_TIMESTAMP(6), "
                          "INTERVAL ? MICROSECOND), UTC_TIMESTAMP(6))"),
             {qid, id, phone, body, int64_t{i}});
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The lease seen from a node whose clock runs 2 s ahead: the other instance
// starts only once the holder has stopped, and nothing is posted twice.
TEST(ClockSkewTest, LeaseSeenEndingEarlyOnAFastNodeStillNeverOverlapsTheHolder) {
  constexpr int kMessages = 80;
  GaleraCluster& cluster = GaleraCluster::get();
  ASSERT_TRUE(cluster.waitSize(3, 180));
  const std::string db = cluster.createDatabase();
  testing::TcpRelay relay("127.0.0.1", cluster.sqlPort(1));

  // Separate Twilios tell the two instances' posts apart; B's list also
  // holds what A created, as Twilio's would.
  FakeTwilio twilioA, twilioB;
  // Twilio's SIDs are unique: B's own must not repeat those of A's it lists.
  twilioB.setSidPrefix("SMfakeB");
  LiveService a(twilioA, settingsFor(absl::StrCat("lark_wire@tcp(127.0.0.1:", relay.port(),
                                                   ")/", db)));
  ASSERT_TRUE(a.started()) << a.log();
  ASSERT_TRUE(a.waitForLog("worker lease: taken by", 20000)) << a.log();
  LiveService b(twilioB, settingsFor(cluster.nodeDsn(GaleraCluster::kSkewedNode, db)));
  ASSERT_TRUE(b.started()) << b.log();

  std::unique_ptr<Pool> node1 = cluster.nodePool(1);
  seed(*node1, db, kMessages);
  ASSERT_TRUE(twilioA.waitForRequests(10, 30000ms)) << a.log();
  relay.cut();
  const auto cutAt = Clock::now();
  // A stops within its stop margin of its last renewal; B reconciles what
  // A left "sending" only once the hand-over has settled, well after this.
  std::this_thread::sleep_for(5s);
  for (const auto& created : twilioA.created()) twilioB.addCreated(created);

  std::unique_ptr<Pool> node2 = cluster.nodePool(GaleraCluster::kSkewedNode);
  ASSERT_TRUE(settledOn(*node2, db, 120s)) << b.log();

  Clock::time_point lastOfA{}, firstOfB = Clock::time_point::max();
  for (const auto& r : twilioA.requests()) lastOfA = std::max(lastOfA, r.receivedAt);
  for (const auto& r : twilioB.requests()) firstOfB = std::min(firstOfB, r.receivedAt);
  ASSERT_NE(firstOfB, Clock::time_point::max()) << b.log();
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(firstOfB - lastOfA);
  std::printf("clock skew: A's last post %lld ms after the cut, B's first %lld ms after A's "
              "last\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(lastOfA - cutAt).count()),
              static_cast<long long>(gap.count()));
  EXPECT_GT(gap.count(), 0) << "B posted while A still sent";

  std::map<std::string, int> posts;
  for (const auto& r : twilioA.requests()) ++posts[r.get("Body")];
  for (const auto& r : twilioB.requests()) ++posts[r.get("Body")];
  EXPECT_EQ(posts.size(), static_cast<size_t>(kMessages));
  for (const auto& [body, count] : posts) EXPECT_EQ(count, 1) << body << "\n" << b.log();
}

}  // namespace
}  // namespace lw
