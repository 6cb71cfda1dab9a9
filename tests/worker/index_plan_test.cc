// Every lookup on a send's path and the claim must be served by an index:
// with some thousands of rows a full scan shows up as type ALL. The suite
// runs on a database of its own, so its rows and indexes never reach the
// other tests of this binary.
#include <functional>
#include <string>
#include <vector>

#include "carrier/tmobile_cap.h"
#include "gtest/gtest.h"
#include "storage/carrier_daily_usage.h"
#include "storage/application_tables.h"
#include "storage/indexes.h"
#include "storage/queue_fair_claim.h"
#include "storage/queue_store.h"
#include "storage/schedule_columns.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

constexpr int kRows = 4000;
constexpr int kBatch = 400;

// Multi-row inserts of `perRow` parameters each.
void insertBatches(TestDatabase& db, const std::string& head, int perRow,
                   const std::function<SqlParams(int)>& rowParams) {
  std::string row = "(";
  for (int i = 0; i < perRow; ++i) row += i ? ",?" : "?";
  row += ")";
  for (int start = 0; start < kRows; start += kBatch) {
    std::string sql = head;
    SqlParams params;
    for (int i = start; i < start + kBatch; ++i) {
      sql += (i == start ? " " : ",") + row;
      SqlParams p = rowParams(i);
      params.insert(params.end(), p.begin(), p.end());
    }
    db.must(sql, params);
  }
}

std::string phone(int i) { return "+1415" + std::to_string(5000000 + i % 1500); }
std::string id(char prefix, int i) { return std::string(1, prefix) + std::to_string(100000 + i); }

class IndexPlan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = TestDatabase::createMigrated().release();
    TestDatabase& db = *db_;
    ASSERT_TRUE(ensureIndexes(db.pool()).ok());
    ASSERT_TRUE(ensureIndexes(db.pool()).ok()) << "idempotent";
    const char* statuses[] = {"sent", "delivered", "failed", "stuck", "queued", "pending_retry"};
    insertBatches(db,
        "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
        "carrier, twilio_message_sid) VALUES",
        9, [&](int i) -> SqlParams {
          return {id('m', i), id('q', i), std::string(i % 5 ? "outbound" : "inbound"),
                  std::string("+15550000000"), phone(i), std::string("body"),
                  std::string(statuses[i % 6]), std::string(i % 3 ? "Verizon" : ""),
                  i % 6 < 4 ? SqlParam(id('S', i)) : SqlParam(SqlNull{})};
        });
    insertBatches(db,
        "INSERT INTO sms_queue (id, message_id, phone_to, body, status, consent_finalize_status, "
        "created_at, next_attempt_at) VALUES",
        8, [&](int i) -> SqlParams {
          absl::Time created = absl::Now() - absl::Seconds(kRows - i);
          return {id('q', i), id('m', i), phone(i), std::string("body"),
                  std::string(statuses[i % 6]),
                  i % 50 == 0 ? SqlParam(std::string("out")) : SqlParam(SqlNull{}), created,
                  created};
        });
    insertBatches(db,
        "INSERT INTO sms_consent_numbers (phone_e164, status) VALUES", 2,
        [&](int i) -> SqlParams { return {"+1650" + std::to_string(5000000 + i), std::string("in")}; });
    insertBatches(db,
        "INSERT INTO sms_tmobile_usage_events (phone_to, carrier_usage_kind, segments, event_type, "
        "pacific_day) VALUES",
        5, [&](int i) -> SqlParams {
          return {phone(i), std::string("known_tmobile"), int64_t{1}, std::string("sent"),
                  absl::Now() - absl::Hours(24 * (i % 200))};
        });
    for (const char* t : {"sms_messages", "sms_queue", "sms_consent_numbers",
                          "sms_tmobile_usage_events"}) {
      db.must(std::string("ANALYZE TABLE ") + t);
    }
  }
  static void TearDownTestSuite() {
    delete db_;  // drops the database
    db_ = nullptr;
  }

  static TestDatabase* db_;
};

TestDatabase* IndexPlan::db_ = nullptr;

TEST_F(IndexPlan, SendPathLookupsAndClaimUseIndexes) {
  struct Case {
    const char* name;
    std::string sql;
    SqlParams params;
  } cases[] = {
      {"claim", "EXPLAIN " + QueueStore::claimSqlForTest(), {}},
      {"claim leaving two numbers out",
       "EXPLAIN " + QueueStore::claimSqlForTest(2),
       {phone(1), phone(2), phone(1), phone(2), phone(1), phone(2), phone(1), phone(2)}},
      {"pending opt-out",
       "EXPLAIN " + QueueStore::pendingConsentSqlForTest(),
       {phone(50), std::string("out"), std::string("")}},
      {"last known carrier", std::string("EXPLAIN ") + kLastKnownCarrierSql, {phone(7), phone(7)}},
      {"consent",
       "EXPLAIN SELECT * FROM sms_consent_numbers WHERE phone_e164 = ?",
       {std::string("+16505000001")}},
      {"T-Mobile usage today",
       std::string("EXPLAIN ") + kCarrierDailySegmentsSql,
       {absl::Now(), std::string("known_tmobile"), std::string("sent")}},
      {"stale recovery",
       "EXPLAIN " + QueueStore::staleSendsSqlForTest(),
       {int64_t{100}}},
  };
  for (const Case& c : cases) {
    SqlResult plan = db_->must(c.sql, c.params);
    ASSERT_FALSE(plan.rows.empty()) << c.name;
    for (const SqlRow& row : plan.rows) {
      // A derived table or union result holds at most a row per branch.
      if (row.str("table").starts_with("<")) continue;
      EXPECT_NE(row.str("type"), "ALL")
          << c.name << ": full scan of " << row.str("table") << " (key " << row.str("key") << ")";
    }
  }
}

// The claim reads its rows in due order from the claim's index, one range
// per status and priority, so that LIMIT 1 stops at the first row: no sort
// of the due rows, whatever their number.
TEST_F(IndexPlan, ClaimReadsDueRowsInIndexOrder) {
  for (size_t busy : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(busy);
    SqlParams params;
    for (size_t i = 0; i < QueueStore::kClaimBranches * busy; ++i) {
      params.push_back(phone(static_cast<int>(i % busy)));
    }
    SqlResult plan = db_->must("EXPLAIN " + QueueStore::claimSqlForTest(busy), params);
    int queueReads = 0;
    for (const SqlRow& row : plan.rows) {
      if (row.str("table") != "q") continue;
      ++queueReads;
      EXPECT_EQ(row.str("key"), kClaimOrderIndex);
      EXPECT_EQ(row.str("Extra").find("filesort"), std::string::npos) << row.str("Extra");
    }
    EXPECT_EQ(queueReads, 4) << "one read per claimable status and priority";
  }
}

// Which applications have items due is asked before every claim: each of
// its probes must read one index entry, not every due item (an EXISTS over
// the due items read them all, a few thousand here, a million on a long
// backlog).
TEST_F(IndexPlan, FindingApplicationsWithItemsDueReadsOneEntryPerProbe) {
  SqlResult run = db_->must("ANALYZE " + appsWithDueItemsSql());
  int probes = 0;
  for (const SqlRow& row : run.rows) {
    if (row.str("table") != "q") continue;
    ++probes;
    EXPECT_EQ(row.str("key"), kAppClaimOrderIndex);
    // Rows read per execution; none for a probe never run.
    const std::string read = row.str("r_rows");
    if (!read.empty() && read != "NULL") EXPECT_LE(std::stod(read), 1.0) << row.str("id");
  }
  EXPECT_EQ(probes, 4) << "one probe per claimable status and priority";
}

}  // namespace
}  // namespace lw
