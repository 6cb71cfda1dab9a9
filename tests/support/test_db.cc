/*
 * Creates throwaway MariaDB databases for tests. create() makes the database through a pool on the
 * server DSN, opens a second pool on the new name and, if asked, migrates it and runs the start-up
 * steps; a failure on the way ends the process. get() shares one migrated instance, whose rows
 * stay until reset() deletes them. The other factories return owned instances, whose destructor
 * drops the database.
 */
#include "support/test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "core/json.h"
#include "gtest/gtest.h"
#include "storage/migrations.h"
#include "storage/startup_steps.h"

namespace lw::testing {
namespace {

// Puts the name between the slash and the parameters: "u@tcp(h)/?a=1" with "x" becomes
// "u@tcp(h)/x?a=1".
std::string withDatabase(const std::string& base, const std::string& name) {
  // base ends with "/" and may carry "?params".
  std::string head = base;
  std::string params;
  if (size_t q = base.find('?'); q != std::string::npos) {
    head = base.substr(0, q);
    params = base.substr(q);
  }
  if (head.empty() || head.back() != '/') head.push_back('/');
  return head + name + params;
}

// create() has no error result, so its callers may rely on a non-null database.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test database: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::string testServerDsn() {
  const char* env = std::getenv("LARK_WIRE_TEST_MARIADB_DSN");
  // A variable set to an empty text counts as unset.
  return env && *env ? env : "lark_wire@tcp(127.0.0.1:33306)/";
}

std::string testAdminDsn() {
  const char* env = std::getenv("LARK_WIRE_TEST_MARIADB_ADMIN_DSN");
  return env && *env ? env : testServerDsn();
}

std::string dsnThroughPort(const Dsn& db, int port) {
  const std::string account = db.password.empty() ? db.user : db.user + ":" + db.password;
  return absl::StrCat(account, "@tcp(127.0.0.1:", port, ")/", db.database);
}

std::unique_ptr<TestDatabase> TestDatabase::create(bool migrated) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test binaries apart, and the counter keeps apart the databases
  // of one process.
  std::string name = absl::StrCat("lwt_", getpid(), "_", counter++, "_", newId().substr(0, 6));
  StatusOr<std::unique_ptr<Pool>> admin = Pool::open(testServerDsn());
  if (!admin.ok()) die(errorText(admin.status()));
  if (auto s = (*admin)->exec(absl::StrCat("CREATE DATABASE ", name)); !s.ok()) {
    die(errorText(s.status()));
  }
  std::string dsn = withDatabase(testServerDsn(), name);
  StatusOr<std::unique_ptr<Pool>> pool = Pool::open(dsn);
  if (!pool.ok()) die(errorText(pool.status()));
  (*pool)->setLimits(PoolLimits{});
  std::unique_ptr<TestDatabase> db(new TestDatabase(name, dsn, *std::move(pool)));
  if (migrated) {
    // The start-up steps run on the migrated schema, so migrate() comes first; createEmpty() skips
    // both.
    if (Status s = migrate(db->pool()); !s.ok()) die(errorText(s));
    if (Status s = runStartupSteps(db->pool()); !s.ok()) die(errorText(s));
  }
  return db;
}

TestDatabase& TestDatabase::get() {
  // Initialised once even when several threads ask. The object is released from its owner and
  // lives until the process ends, so its destructor, and with it the DROP, does not run.
  static TestDatabase* db = create(true).release();
  return *db;
}

std::unique_ptr<TestDatabase> TestDatabase::createEmpty() { return create(false); }

std::unique_ptr<TestDatabase> TestDatabase::createMigrated() { return create(true); }

// The drop runs over this object's own pool, and its result is ignored, since a destructor cannot
// return an error.
TestDatabase::~TestDatabase() {
  if (!pool_) return;
  (void)pool_->exec(absl::StrCat("DROP DATABASE IF EXISTS ", name_));
}

void TestDatabase::reset() {
  // Children before parents, for the queue's foreign key.
  for (const char* table :
       {"sms_queue", "sms_messages", "sms_consent_numbers", "sms_delivery_events",
        "sms_validation_events", "sms_queue_actions", "sms_tmobile_usage_events",
        "sms_idempotency_keys", "sms_consent_history", "sms_inbound_sids",
        "sms_carrier_daily_usage", "sms_worker_lease", "sms_callback_events",
        "sms_application_keys", "sms_application_audit", "sms_application_daily_usage",
        "sms_applications"}) {
    // must() records a failure and goes on, so one failing table does not keep the later ones from
    // being emptied.
    must(absl::StrCat("DELETE FROM ", table));
  }
}

SqlResult TestDatabase::must(std::string_view sql, const SqlParams& params) {
  StatusOr<SqlResult> r = pool_->query(sql, params);
  if (!r.ok()) {
    ADD_FAILURE() << "statement failed: " << sql << ": " << errorText(r.status());
    // The failure is not fatal: the test continues with an empty result, so a caller that reads
    // rows must allow for none.
    return SqlResult{std::make_shared<std::vector<std::string>>(), {}, 0, 0};
  }
  return *std::move(r);
}

}  // namespace lw::testing
