// A database of its own for each test binary, on the MariaDB server that
// scripts/test starts (LARK_WIRE_TEST_MARIADB_DSN, a DSN without a database
// name, e.g. "lark_wire@tcp(127.0.0.1:33306)/").
#ifndef LARK_WIRE_TESTS_SUPPORT_TEST_DB_H_
#define LARK_WIRE_TESTS_SUPPORT_TEST_DB_H_

#include <memory>
#include <string>

#include "storage/db.h"

namespace lw::testing {

class TestDatabase {
 public:
  // The process-wide database, created on first use, migrated to the
  // current schema and with the start-up steps run. Aborts the test binary if the server is unreachable.
  static TestDatabase& get();

  // A brand-new empty database (not migrated), for migration tests.
  static std::unique_ptr<TestDatabase> createEmpty();
  // A brand-new migrated database (start-up steps run), for tests whose
  // changes (indexes, settings) must not reach the tests after them.
  // Dropped when destroyed.
  static std::unique_ptr<TestDatabase> createMigrated();

  ~TestDatabase();

  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }
  Pool& pool() { return *pool_; }

  // Deletes every row of every service table.
  void reset();

  // Runs a statement and aborts the test on failure; for seeding data.
  SqlResult must(std::string_view sql, const SqlParams& params = {});

 private:
  TestDatabase(std::string name, std::string dsn, std::unique_ptr<Pool> pool)
      : name_(std::move(name)), dsn_(std::move(dsn)), pool_(std::move(pool)) {}
  static std::unique_ptr<TestDatabase> create(bool migrated);

  std::string name_;
  std::string dsn_;
  std::unique_ptr<Pool> pool_;
};

// The server's base DSN (without a database name). Its account may make
// and use the tests' own databases only.
std::string testServerDsn();

// A DSN (without a database name) of an account that may set server-wide
// variables (LARK_WIRE_TEST_MARIADB_ADMIN_DSN; testServerDsn() when unset).
std::string testAdminDsn();

// The DSN of `db`'s account and database through 127.0.0.1:`port` (a
// relay in front of the server).
std::string dsnThroughPort(const Dsn& db, int port);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_TEST_DB_H_
