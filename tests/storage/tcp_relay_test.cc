// The TCP relay's hold and delay, against the test MariaDB: a paused relay
// holds both directions and every connection until resumed, new ones too;
// with latency every exchange arrives late, whole and in order.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "storage/db.h"
#include "support/tcp_relay.h"
#include "support/test_db.h"

namespace lw {
namespace {

using std::chrono::milliseconds;
using testing::TcpRelay;
using testing::TestDatabase;

// How long a held query is watched for an answer that must not come.
constexpr milliseconds kHeldFor{300};

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusOr<Dsn> db = parseDsn(TestDatabase::get().dsn());
    ASSERT_TRUE(db.ok());
    relay_ = std::make_unique<TcpRelay>(db->host, static_cast<int>(db->port));
    dsn_ = testing::dsnThroughPort(*db, relay_->port());
  }

  // A pool of its own behind the relay; it connects on first use.
  std::unique_ptr<Pool> pool() {
    StatusOr<std::unique_ptr<Pool>> opened = Pool::open(dsn_);
    EXPECT_TRUE(opened.ok()) << opened.status();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // "SELECT <n>" on `p`, its answer as text ("" on failure).
  static std::future<std::string> selectAsync(Pool* p, int n) {
    return std::async(std::launch::async, [p, n] {
      StatusOr<SqlResult> r = p->query(absl::StrCat("SELECT ", n));
      return r.ok() && !r->rows.empty() ? r->rows[0].str(0) : std::string();
    });
  }

  std::unique_ptr<TcpRelay> relay_;
  std::string dsn_;
};

TEST_F(TcpRelayTest, PauseHoldsOpenAndNewConnectionsUntilResume) {
  std::unique_ptr<Pool> connected = pool();
  ASSERT_TRUE(connected && connected->ping().ok());
  std::unique_ptr<Pool> fresh = pool();
  ASSERT_TRUE(fresh);

  relay_->pause();
  std::future<std::string> onOpen = selectAsync(connected.get(), 41);
  std::future<std::string> onNew = selectAsync(fresh.get(), 42);
  EXPECT_EQ(onOpen.wait_for(kHeldFor), std::future_status::timeout);
  EXPECT_EQ(onNew.wait_for(milliseconds(0)), std::future_status::timeout);

  relay_->resume();
  EXPECT_EQ(onOpen.get(), "41");
  EXPECT_EQ(onNew.get(), "42");
  EXPECT_TRUE(connected->ping().ok()) << "the held connection stayed open";
}

TEST_F(TcpRelayTest, LatencyDelaysEachWayAndKeepsOrder) {
  std::unique_ptr<Pool> p = pool();
  ASSERT_TRUE(p && p->ping().ok());
  constexpr milliseconds kLatency{100};
  relay_->setLatency(kLatency);

  const auto start = std::chrono::steady_clock::now();
  // An answer of many chunks, each delayed, must come whole and in order.
  StatusOr<SqlResult> r =
      p->query("SELECT GROUP_CONCAT(LPAD(seq, 6, '0') ORDER BY seq) FROM seq_1_to_40000");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_GE(took, 2 * kLatency) << "one way to the server and one back";
  std::string want;
  for (int i = 1; i <= 40000; ++i) {
    absl::StrAppend(&want, i == 1 ? "" : ",", absl::StrFormat("%06d", i));
  }
  EXPECT_EQ(r->rows.at(0).str(0), want);

  relay_->setLatency(milliseconds(0));
  EXPECT_TRUE(p->ping().ok());
}

}  // namespace
}  // namespace lw
