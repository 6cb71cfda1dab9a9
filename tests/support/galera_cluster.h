// The three-node Galera cluster behind HAProxy that scripts/lib/galera.sh
// starts on loopback, for the cluster tests: its ports, a database on it,
// and the faults a test needs (killing a node, starting it again).
//
// The cluster is started on first use in LARK_WIRE_TEST_GALERA_DIR (which
// scripts/test makes; a folder of its own under /tmp otherwise) and stopped
// when the test binary ends. Node 2 runs with its clock 2 s ahead of the
// others (libfaketime), so every failover to it moves the database's clock.
// A cluster that cannot start fails the test binary: it is never skipped.
#ifndef LARK_WIRE_TESTS_SUPPORT_GALERA_CLUSTER_H_
#define LARK_WIRE_TESTS_SUPPORT_GALERA_CLUSTER_H_

#include <chrono>
#include <memory>
#include <string>

#include "storage/db.h"

namespace lw::testing {

class GaleraCluster {
 public:
  static constexpr int kNodes = 3;
  // The node HAProxy sends every connection to until it fails.
  static constexpr int kActiveNode = 1;
  // The node whose clock runs ahead, and by how much.
  static constexpr int kSkewedNode = 2;
  static constexpr int kSkewSeconds = 2;

  // The running cluster; aborts the binary when it cannot start.
  static GaleraCluster& get();
  ~GaleraCluster();

  int proxyPort() const { return proxyPort_; }
  int sqlPort(int node) const { return sqlPorts_[node - 1]; }

  // DSNs to `database` through HAProxy, or straight to one node.
  std::string proxyDsn(const std::string& database) const;
  std::string nodeDsn(int node, const std::string& database) const;

  // A pool straight to `node` (no database selected), for checks.
  std::unique_ptr<Pool> nodePool(int node) const;

  // A new empty database on the cluster; its name.
  std::string createDatabase();

  // SIGKILL to the node's server.
  void kill(int node);
  // Starts the node again (IST when it can, SST otherwise); false when it
  // did not start.
  bool restart(int node);
  // Whether every running node reports a cluster of `size`, Synced, within
  // `seconds`.
  bool waitSize(int size, int seconds);
  // wsrep_cluster_size as `node` reports it, or -1.
  int clusterSize(int node) const;

 private:
  GaleraCluster() = default;
  bool start();
  void stop();
  int runScript(const std::vector<std::string>& args, int timeoutMs) const;

  std::string dir_;
  bool ownDir_ = false;
  int proxyPort_ = 0;
  int sqlPorts_[kNodes] = {};
};

// True once no item of the database `db` on `node` is left queued, waiting
// for a retry or sending; false when `limit` passes first.
bool settledOn(Pool& node, const std::string& db, std::chrono::seconds limit);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_GALERA_CLUSTER_H_
