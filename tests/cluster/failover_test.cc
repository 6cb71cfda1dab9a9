// Two instances behind HAProxy on a three-node Galera cluster take a stream
// of sends, signed status callbacks and STOPs; the node HAProxy writes to is
// SIGKILLed mid-stream and HAProxy fails over to a node whose clock runs 2 s
// ahead. Afterwards nothing the clients were told is lost or done twice.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/match.h"
#include "cluster/traffic.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/galera_cluster.h"
#include "support/live_service.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::GaleraCluster;
using testing::LiveService;
using testing::settledOn;
using testing::Traffic;
using testing::TrafficClock;
using namespace std::chrono_literals;

std::string phoneOf(int i) { return absl::StrCat("+1415555", 3000 + i); }

std::map<std::string, std::string> settingsFor(const std::string& dsn) {
  return {{"LARK_WIRE_MARIADB_DSN", dsn},
          {"LARK_WIRE_DB_SINGLE_WRITER", "true"},
          {"LARK_WIRE_PUBLIC_BASE_URL", testing::kClusterPublicBase},
          {"LARK_WIRE_GLOBAL_MPS", "60"},
          {"LARK_WIRE_GLOBAL_SEGMENT_MPS", "60"},
          {"LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP", "0"},
          {"LARK_WIRE_REQUEST_TIMEOUT_SECONDS", "3"}};
}

// Opts the numbers in, straight on `node`.
void optIn(Pool& node, const std::string& db, const std::vector<std::string>& phones) {
  for (const std::string& phone : phones) {
    ASSERT_TRUE(node.exec(absl::StrCat("INSERT INTO ", db,
                                       ".sms_consent_numbers (phone_e164, status, "
                                       "status_source) VALUES (?, 'in', 'test')"),
                          {phone})
                    .ok());
  }
}

std::set<std::string> column(Pool& node, const std::string& sql) {
  std::set<std::string> out;
  StatusOr<SqlResult> r = node.query(sql);
  EXPECT_TRUE(r.ok()) << errorText(r.status());
  if (r.ok()) {
    for (const SqlRow& row : r->rows) out.insert(row.str(0));
  }
  return out;
}

// What a test failure needs to be understood: the rows of a queue item
// (or of a SID's message and its delivery events) and every line of the
// instances' logs that names them.
std::string evidence(Pool& node, const std::string& sql, const std::string& key,
                     const std::vector<const LiveService*>& instances) {
  std::string out;
  // Every placeholder stands for the key.
  SqlParams params(static_cast<size_t>(std::count(sql.begin(), sql.end(), '?')), SqlParam(key));
  StatusOr<SqlResult> r = node.query(sql, params);
  if (!r.ok()) return errorText(r.status());
  for (const SqlRow& row : r->rows) {
    for (size_t i = 0; i < row.size(); ++i) absl::StrAppend(&out, i ? " | " : "  row: ", row.str(i));
    out += "\n";
  }
  for (size_t i = 0; i < instances.size(); ++i) {
    for (absl::string_view line : absl::StrSplit(instances[i]->log(), '\n')) {
      if (absl::StrContains(line, key)) absl::StrAppend(&out, "  log ", i, ": ", line, "\n");
    }
  }
  return out;
}

// Every accepted message has its queue and message rows on `node`.
void expectRowsOn(GaleraCluster& cluster, int node, const std::string& db,
                  const std::vector<Traffic::Accepted>& accepted) {
  std::unique_ptr<Pool> pool = cluster.nodePool(node);
  std::set<std::string> queued = column(*pool, absl::StrCat("SELECT id FROM ", db, ".sms_queue"));
  std::set<std::string> messages =
      column(*pool, absl::StrCat("SELECT id FROM ", db, ".sms_messages"));
  int missing = 0;
  for (const auto& a : accepted) {
    if (!queued.count(a.queueId) || !messages.count(a.messageId)) ++missing;
  }
  EXPECT_EQ(missing, 0) << "accepted messages without their rows on node " << node;
}

// The active node killed mid-stream: no 500, rows on both survivors, each
// accepted message posted once, no post after a STOP, every applied
// callback stored, the worker again within 15 s, the node back at size 3.
TEST(FailoverTest, ActiveNodeKilledMidStreamLosesNothingAndPostsEachMessageOnce) {
  GaleraCluster& cluster = GaleraCluster::get();
  ASSERT_EQ(cluster.clusterSize(GaleraCluster::kActiveNode), 3);
  const std::string db = cluster.createDatabase();
  std::vector<std::string> phones;
  for (int i = 0; i < 24; ++i) phones.push_back(phoneOf(i));
  const std::vector<std::string> stopPhones = {phones[3], phones[8], phones[13], phones[18]};

  FakeTwilio fake;
  LiveService a(fake, settingsFor(cluster.proxyDsn(db)));
  ASSERT_TRUE(a.started()) << a.log();
  ASSERT_TRUE(a.waitForLog("worker lease: taken by", 20000)) << a.log();
  LiveService b(fake, settingsFor(cluster.proxyDsn(db)));
  ASSERT_TRUE(b.started()) << b.log();
  {
    std::unique_ptr<Pool> active = cluster.nodePool(GaleraCluster::kActiveNode);
    optIn(*active, db, phones);
  }

  // STOPs before, at and after the kill (at 4 s).
  Traffic traffic({&a, &b}, fake, phones, stopPhones,
                  {.stopAfter = {2000ms, 3950ms, 5000ms, 8000ms}});
  ASSERT_TRUE(traffic.ready());
  traffic.start();
  std::this_thread::sleep_for(4s);
  ASSERT_GT(fake.acceptedCount(), 10u) << a.log();
  cluster.kill(GaleraCluster::kActiveNode);
  const auto killedAt = TrafficClock::now();
  std::this_thread::sleep_for(8s);
  traffic.stop();

  std::unique_ptr<Pool> survivor = cluster.nodePool(GaleraCluster::kSkewedNode);
  ASSERT_TRUE(settledOn(*survivor, db, 90s)) << a.log() << b.log();

  // No client got a 500 or lost its request; every retry ended.
  const std::map<int, int> statuses = traffic.statuses();
  EXPECT_EQ(traffic.wrongAnswers(), std::vector<std::string>{})
      << absl::StrJoin(traffic.wrongAnswers(), "\n");
  EXPECT_EQ(statuses.count(500), 0u);
  EXPECT_EQ(statuses.count(0), 0u) << "transport failures";

  const std::vector<Traffic::Accepted> accepted = traffic.accepted();
  ASSERT_GT(accepted.size(), 50u);
  expectRowsOn(cluster, 2, db, accepted);
  expectRowsOn(cluster, 3, db, accepted);

  // Each accepted message is posted once, never after its number's STOP,
  // and nothing else is posted.
  const auto stoppedAt = traffic.stoppedAt();
  EXPECT_EQ(stoppedAt.size(), stopPhones.size());
  std::map<std::string, int> posts;
  std::map<std::string, TrafficClock::time_point> postedAt;
  for (const auto& r : fake.requests()) {
    ++posts[r.get("Body")];
    postedAt[r.get("Body")] = r.receivedAt;
    auto stop = stoppedAt.find(r.get("To"));
    EXPECT_TRUE(stop == stoppedAt.end() || r.receivedAt < stop->second)
        << r.get("Body") << " posted after its number's STOP";
  }
  auto itemEvidence = [&](const Traffic::Accepted& m) {
    return evidence(*survivor,
                    absl::StrCat("SELECT id, status, attempts, COALESCE(last_error, ''), "
                                 "COALESCE(stuck_reason, ''), COALESCE(processing_at, '') FROM ",
                                 db, ".sms_queue WHERE id = ?"),
                    m.queueId, {&a, &b});
  };
  std::set<std::string> acceptedBodies;
  std::optional<TrafficClock::time_point> firstPostAfterKill;
  for (const auto& m : accepted) {
    acceptedBodies.insert(m.body);
    const bool stopped = stoppedAt.count(m.phone) > 0;
    if (stopped) {
      EXPECT_LE(posts[m.body], 1) << m.body << "\n" << itemEvidence(m);
    } else {
      EXPECT_EQ(posts[m.body], 1) << m.body << "\n" << itemEvidence(m);
    }
    if (m.at > killedAt && postedAt.count(m.body) &&
        (!firstPostAfterKill || postedAt[m.body] < *firstPostAfterKill)) {
      firstPostAfterKill = postedAt[m.body];
    }
  }
  for (const auto& [body, count] : posts) {
    EXPECT_TRUE(acceptedBodies.count(body)) << body << " posted but never accepted";
  }

  // The worker ran again soon after the kill: a message accepted after it
  // went out.
  ASSERT_TRUE(firstPostAfterKill.has_value());
  EXPECT_LT(*firstPostAfterKill - killedAt, 15s);

  // A "delivered" callback answered 200 is on the message.
  const std::set<std::string> delivered = traffic.delivered();
  EXPECT_GT(delivered.size(), 20u);
  std::set<std::string> deliveredRows = column(
      *survivor, absl::StrCat("SELECT twilio_message_sid FROM ", db,
                              ".sms_messages WHERE status = 'delivered'"));
  for (const std::string& sid : delivered) {
    EXPECT_TRUE(deliveredRows.count(sid))
        << sid << "\n"
        << evidence(*survivor,
                    absl::StrCat("SELECT 'message', id, status, queue_id FROM ", db,
                                 ".sms_messages WHERE twilio_message_sid = ? UNION ALL "
                                 "SELECT 'event', id, status, COALESCE(message_id, 'NULL') FROM ",
                                 db, ".sms_delivery_events WHERE twilio_message_sid = ?"),
                    sid, {&a, &b});
  }

  int answered503 = statuses.count(503) ? statuses.at(503) : 0;
  std::printf("failover: %zu sends accepted, %zu posts, %zu callbacks answered 200, %d answers "
              "503 (repeated), first post after the kill %lld ms after it\n",
              accepted.size(), fake.requests().size(), delivered.size(), answered503,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         *firstPostAfterKill - killedAt)
                                         .count()));

  // The killed node comes back and catches up.
  ASSERT_TRUE(cluster.restart(GaleraCluster::kActiveNode));
  ASSERT_TRUE(cluster.waitSize(3, 180));
  EXPECT_EQ(cluster.clusterSize(GaleraCluster::kActiveNode), 3);
  expectRowsOn(cluster, GaleraCluster::kActiveNode, db, accepted);
}

}  // namespace
}  // namespace lw
