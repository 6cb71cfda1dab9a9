// The shared test database seen through a TcpRelay, for tests that stall,
// slow or cut the service's connections while their own go direct.
#ifndef LARK_WIRE_TESTS_SUPPORT_RELAYED_DATABASE_H_
#define LARK_WIRE_TESTS_SUPPORT_RELAYED_DATABASE_H_

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "storage/db.h"
#include "support/tcp_relay.h"
#include "support/test_db.h"

namespace lw::testing {

struct RelayedDatabase {
  std::unique_ptr<TcpRelay> relay;
  std::string dsn;  // the test database's DSN, through the relay
};

// A relay in front of TestDatabase::get(); fails the current test when its
// DSN does not parse.
inline RelayedDatabase relayedTestDatabase() {
  StatusOr<Dsn> db = parseDsn(TestDatabase::get().dsn());
  EXPECT_TRUE(db.ok()) << db.status();
  if (!db.ok()) return {};
  RelayedDatabase out;
  out.relay = std::make_unique<TcpRelay>(db->host, static_cast<int>(db->port));
  out.dsn = dsnThroughPort(*db, out.relay->port());
  return out;
}

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_RELAYED_DATABASE_H_
