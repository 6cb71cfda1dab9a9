// The binary under a small open-file limit, flooded with connections that
// never send a byte: it keeps answering, neither spins nor floods its log.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::RawConnection;
using testing::ServiceProcess;
using testing::TestDatabase;

constexpr int kOpenFileLimit = 256;
constexpr int kIdleFlood = 400;  // more than the limit allows at all

struct Service {
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<ServiceProcess> process;
  int port = 0;
};

Service startService(const std::map<std::string, std::string>& extra) {
  Service s;
  s.db = TestDatabase::createEmpty();
  std::map<std::string, std::string> env = {
      {"LARK_WIRE_INTERNAL_API_TOKEN", "startup-test-token-0123456789abcdef0123"},
      {"LARK_WIRE_MARIADB_DSN", s.db->dsn()},
      {"LARK_WIRE_PORT", "0"},
      {"LARK_WIRE_TWILIO_API_BASE_URL", "http://127.0.0.1:9"}};
  for (const auto& [k, v] : extra) env[k] = v;
  s.process = std::make_unique<ServiceProcess>(env, kOpenFileLimit);
  s.port = s.process->listeningPort();
  return s;
}

std::string health(int port) {
  return testing::rawExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              10000);
}

// Waits for the service to answer /health.
bool serving(int port) {
  for (int i = 0; i < 200; ++i) {
    if (testing::statusOf(health(port)) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int linesWith(const std::string& log, const std::string& text) {
  int n = 0;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    if (absl::StrContains(line, text)) ++n;
  }
  return n;
}

std::vector<std::unique_ptr<RawConnection>> idleFlood(int port) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdleFlood; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  return idle;
}

TEST(DescriptorLimit, DefaultConnectionLimitShedsIdleConnectionsFirst) {
  Service s = startService({});
  ASSERT_TRUE(s.process->waitForLog("lark-wire listening on")) << s.process->log();
  ASSERT_TRUE(serving(s.port)) << s.process->log();

  auto idle = idleFlood(s.port);
  // Real requests still get through, one after another.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::statusOf(health(s.port)), 200) << i;
  // The oldest idle connections made room; the limit kept the service clear
  // of its open-file limit.
  EXPECT_TRUE(idle.front()->closedByPeer(5000));
  s.process->waitForLog("\x01", 500);  // collects the log so far
  EXPECT_EQ(linesWith(s.process->log(), "accept"), 0) << s.process->log();
}

TEST(DescriptorLimit, RunningOutOfDescriptorsBacksOffAndLogsOnce) {
  // A connection limit above the open-file limit: accepting runs into
  // EMFILE.
  Service s = startService({{"LARK_WIRE_MAX_CONNECTIONS", "5000"}});
  ASSERT_TRUE(s.process->waitForLog("lark-wire listening on")) << s.process->log();
  ASSERT_TRUE(serving(s.port)) << s.process->log();

  auto idle = idleFlood(s.port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::statusOf(health(s.port)), 200) << i;
  s.process->waitForLog("\x01", 500);
  const std::string& log = s.process->log();
  int acceptLines = linesWith(log, "http: accept: Too many open files");
  EXPECT_GE(acceptLines, 1) << log;
  // One line per ten seconds, with a count; the run above takes far less.
  EXPECT_LE(acceptLines, 2) << log;
}

}  // namespace
}  // namespace lw
