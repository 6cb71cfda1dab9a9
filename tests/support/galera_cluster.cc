/*
 * Runs one database cluster per test binary by way of a shell script. get() starts it on first use
 * and hands out the same object afterwards; start() lets the script fill a folder and then reads
 * the ports from files in it, and the DSN and pool methods build on those ports. Later script
 * calls name the same folder, so dir_ ties start, restart, size checks and stop together. Setup
 * failures abort the process, while clusterSize() and settledOn() turn a failed query into a plain
 * value, so they can be asked while a node is down.
 */
#include "support/galera_cluster.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace lw::testing {
namespace {

constexpr int kStartTimeoutMs = 300000;

std::string script() { return std::string(LW_SOURCE_DIR) + "/scripts/lib/galera.sh"; }

// Reads the first line only. A file that is missing, empty or not a number gives 0, which stands
// for "no port" or "no process" here.
int readNumber(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  int value = 0;
  return absl::SimpleAtoi(text, &value) ? value : 0;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "galera cluster: %s\n", what.c_str());
  std::abort();
}

}  // namespace

GaleraCluster& GaleraCluster::get() {
  // The object is never deleted, so it still exists when the exit handler calls get() again.
  static GaleraCluster* cluster = [] {
    auto* c = new GaleraCluster();
    if (!c->start()) die("the cluster did not start (see the output above)");
    // Stopped at exit, whatever ended the tests.
    std::atexit([] { get().stop(); });
    return c;
  }();
  return *cluster;
}

GaleraCluster::~GaleraCluster() = default;

int GaleraCluster::runScript(const std::vector<std::string>& args, int timeoutMs) const {
  std::vector<std::string> argv = {"bash", script()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The clock skew goes along with every command, restarts included; with kSkewSeconds at 2 the
  // offset reads "+2s".
  ChildResult r = runChild(argv,
                           {{"GALERA_FAKETIME_NODE", std::to_string(kSkewedNode)},
                            {"GALERA_FAKETIME_OFFSET", absl::StrCat("+", kSkewSeconds, "s")}},
                           timeoutMs);
  if (r.exitStatus != 0) std::fprintf(stderr, "%s\n", r.output.c_str());
  return r.exitStatus;
}

bool GaleraCluster::start() {
  const char* env = std::getenv("LARK_WIRE_TEST_GALERA_DIR");
  if (env && *env) {
    dir_ = env;
  } else {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/lark-wire-galera.XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir_ = pattern;
    ownDir_ = true;
  }
  // The servers run as another user, who must reach their folders.
  chmod(dir_.c_str(), 0755);
  if (runScript({"start", dir_}, kStartTimeoutMs) != 0) {
    // A failed start may leave some servers running, so they are stopped before the folder is
    // forgotten.
    stop();
    return false;
  }
  proxyPort_ = readNumber(dir_ + "/proxy-port");
  for (int n = 1; n <= kNodes; ++n) {
    sqlPorts_[n - 1] = readNumber(absl::StrCat(dir_, "/node", n, "/sql-port"));
  }
  return proxyPort_ > 0;
}

void GaleraCluster::stop() {
  // An empty dir_ means nothing was started or it was stopped already, which makes a second call
  // harmless.
  if (dir_.empty()) return;
  (void)runScript({"stop", dir_}, 60000);
  // Only a folder made by start() is deleted; one named by the environment belongs to the caller.
  if (ownDir_) (void)runChild({"rm", "-rf", dir_}, {}, 60000);
  dir_.clear();
}

std::string GaleraCluster::proxyDsn(const std::string& database) const {
  return absl::StrCat("lark_wire@tcp(127.0.0.1:", proxyPort_, ")/", database);
}

std::string GaleraCluster::nodeDsn(int node, const std::string& database) const {
  return absl::StrCat("lark_wire@tcp(127.0.0.1:", sqlPort(node), ")/", database);
}

std::unique_ptr<Pool> GaleraCluster::nodePool(int node) const {
  StatusOr<std::unique_ptr<Pool>> pool = Pool::open(nodeDsn(node, ""));
  if (!pool.ok()) die(errorText(pool.status()));
  return *std::move(pool);
}

std::string GaleraCluster::createDatabase() {
  std::string name = absl::StrCat("lwc_", newId().substr(0, 8));
  std::unique_ptr<Pool> admin = nodePool(kActiveNode);
  if (auto s = admin->exec(absl::StrCat("CREATE DATABASE ", name)); !s.ok()) {
    die(errorText(s.status()));
  }
  return name;
}

void GaleraCluster::kill(int node) {
  int pid = readNumber(absl::StrCat(dir_, "/node", node, "/mysqld.pid"));
  // The check matters: kill() with pid 0 would send SIGKILL to the test binary's own process
  // group.
  if (pid > 0) ::kill(pid, SIGKILL);
}

bool GaleraCluster::restart(int node) {
  return runScript({"start-node", dir_, std::to_string(node)}, 60000) == 0;
}

bool GaleraCluster::waitSize(int size, int seconds) {
  // The script gets 10 s more than its own limit, so that it can report a timeout itself: 30 s of
  // waiting allows 40000 ms.
  return runScript({"wait-size", dir_, std::to_string(size), std::to_string(seconds)},
                   (seconds + 10) * 1000) == 0;
}

int GaleraCluster::clusterSize(int node) const {
  StatusOr<std::unique_ptr<Pool>> pool = Pool::open(nodeDsn(node, ""));
  if (!pool.ok()) return -1;
  StatusOr<SqlResult> r = (*pool)->query("SHOW STATUS LIKE 'wsrep_cluster_size'");
  if (!r.ok() || r->rows.empty()) return -1;
  // SHOW STATUS answers name and value, so column 1 is the size.
  return static_cast<int>(r->rows[0].i64(1));
}

bool settledOn(Pool& node, const std::string& db, std::chrono::seconds limit) {
  return waitUntil(
      [&] {
        StatusOr<SqlResult> r = node.query(absl::StrCat(
            "SELECT COUNT(*) FROM ", db,
            ".sms_queue WHERE status IN ('queued', 'pending_retry', 'sending')"));
        // A failed query counts as not settled, so an outage during a failover does not end the
        // wait early.
        return r.ok() && r->rows[0].i64(0) == 0;
      },
      limit);
}

}  // namespace lw::testing
