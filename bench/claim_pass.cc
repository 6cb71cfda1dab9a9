// The worker's claim against a backlog: passes of the worker's claim
// (QueueStore::appsWithDueItems, then QueueStore::claimNext) on
// a table holding `rows` due items next to passes on a near-empty one (a
// few more due items than passes), alternating between the two so that the
// machine's noise falls on both alike. Each claimed item is then recorded
// as sent (not timed), so every pass claims a row of its own. Each table
// lives in a database of its own, created, migrated and dropped here. The
// claim's lookup (its locking SELECT, rolled back) is timed apart as well:
// the whole claim also writes both rows, whose index pages on a table far
// larger than the buffer pool may have to be read from disk.
//
//   lw_bench claim --dsn=<service DSN> [--rows=1000000] [--passes=500]
//                  [--busy=8] [--scheduled=100000]
//
// --scheduled normal items wait in the large table for a send_at tomorrow.
// After the passes one high-priority item arrives there: the next claim
// must take it, and its time is reported apart (high_claim_us).
//
// --busy numbers (none of them in the tables) are left out of every claim,
// as the worker leaves out the numbers it has sends in flight to.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "bench_args.h"
#include "storage/migrations.h"
#include "storage/queue_store.h"
#include "storage/startup_steps.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, const Status& s) {
  std::fprintf(stderr, "claim: %s: %s\n", what.c_str(), std::string(s.message()).c_str());
  std::exit(1);
}

// `dsn` with its database name replaced by `database`.
std::string withDatabase(const std::string& dsn, const std::string& database) {
  const size_t slash = dsn.find(")/");
  if (slash == std::string::npos) return dsn;
  const size_t query = dsn.find('?', slash);
  return dsn.substr(0, slash + 2) + database +
         (query == std::string::npos ? "" : dsn.substr(query));
}

std::unique_ptr<Pool> schemaPool(const std::string& dsn) {
  StatusOr<std::unique_ptr<Pool>> pool = Pool::openForSchemaChanges(dsn);
  if (!pool.ok()) fail("open " + dsn, pool.status());
  return *std::move(pool);
}

// A migrated database `name` holding `rows` due items, half "queued" and
// half "pending_retry", due in id order over the past day.
void createTable(const std::string& dsn, const std::string& name, int64_t rows) {
  {
    std::unique_ptr<Pool> server = schemaPool(dsn);
    for (const std::string& sql :
         {"DROP DATABASE IF EXISTS " + name, "CREATE DATABASE " + name}) {
      if (Status s = server->exec(sql).status(); !s.ok()) fail(sql, s);
    }
  }
  std::unique_ptr<Pool> db = schemaPool(withDatabase(dsn, name));
  if (Status s = migrate(*db); !s.ok()) fail("migrate " + name, s);
  if (Status s = runStartupSteps(*db); !s.ok()) fail("start-up steps " + name, s);
  const std::string seq = absl::StrCat("seq_1_to_", rows);
  const std::string statements[] = {
      absl::StrCat("INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, "
                   "body, status, created_at, updated_at) SELECT CONCAT('cm-', seq), "
                   "CONCAT('cq-', seq), 'outbound', '+14150000000', "
                   "CONCAT('+1415', 3000000 + seq % 100000), 'Claim bench message', "
                   "IF(seq % 2, 'queued', 'pending_retry'), UTC_TIMESTAMP(6) - INTERVAL 1 DAY, "
                   "UTC_TIMESTAMP(6) - INTERVAL 1 DAY FROM ",
                   seq),
      absl::StrCat("INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, "
                   "next_attempt_at, created_at, updated_at) SELECT CONCAT('cq-', seq), "
                   "CONCAT('cm-', seq), CONCAT('+1415', 3000000 + seq % 100000), "
                   "'+14150000000', 'Claim bench message', "
                   "IF(seq % 2, 'queued', 'pending_retry'), "
                   "UTC_TIMESTAMP(6) - INTERVAL 1 DAY + INTERVAL seq MICROSECOND, "
                   "UTC_TIMESTAMP(6) - INTERVAL 1 DAY, UTC_TIMESTAMP(6) - INTERVAL 1 DAY FROM ",
                   seq),
      "ANALYZE TABLE sms_messages, sms_queue",
  };
  for (const std::string& sql : statements) {
    if (Status s = db->query(sql).status(); !s.ok()) fail("seed " + name, s);
  }
}

// `n` normal items scheduled for tomorrow, then analysed again.
void addScheduled(Pool& db, int64_t n) {
  if (n < 1) return;
  const std::string seq = absl::StrCat("seq_1_to_", n);
  const std::string statements[] = {
      absl::StrCat("INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, "
                   "body, status, created_at, updated_at) SELECT CONCAT('sm-', seq), "
                   "CONCAT('sq-', seq), 'outbound', '+14150000000', "
                   "CONCAT('+1416', 3000000 + seq % 100000), 'Scheduled bench message', "
                   "'queued', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) FROM ",
                   seq),
      absl::StrCat("INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, "
                   "send_at, next_attempt_at, created_at, updated_at) SELECT CONCAT('sq-', seq), "
                   "CONCAT('sm-', seq), CONCAT('+1416', 3000000 + seq % 100000), "
                   "'+14150000000', 'Scheduled bench message', 'queued', "
                   "UTC_TIMESTAMP(6) + INTERVAL 1 DAY, UTC_TIMESTAMP(6) + INTERVAL 1 DAY, "
                   "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) FROM ",
                   seq),
      "ANALYZE TABLE sms_messages, sms_queue",
  };
  for (const std::string& sql : statements) {
    if (Status s = db.query(sql).status(); !s.ok()) fail("seed scheduled", s);
  }
}

// A high-priority item arriving behind the backlog, then one timed claim,
// which must take it.
double claimArrivingHigh(Pool& db, QueueStore& queue, const std::vector<std::string>& busy) {
  const std::string statements[] = {
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status) "
      "VALUES ('hm-1', 'hq-1', 'outbound', '+14150000000', '+14170000001', 'code', 'queued')",
      "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, priority, "
      "next_attempt_at, created_at, updated_at) VALUES ('hq-1', 'hm-1', '+14170000001', "
      "'+14150000000', 'code', 'queued', 'high', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), "
      "UTC_TIMESTAMP(6))",
  };
  for (const std::string& sql : statements) {
    if (Status s = db.query(sql).status(); !s.ok()) fail("seed high", s);
  }
  const Clock::time_point start = Clock::now();
  StatusOr<QueueItem> item = queue.claimNext(busy);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!item.ok()) fail("claim high", item.status());
  if (item->id != "hq-1") {
    fail("claim high", absl::InternalError("the claim took " + item->id + " first"));
  }
  return us;
}

// One timed claim as the worker makes it with one application's messages
// due: which applications have items due, then the claim. The item is
// then recorded as sent, untimed.
double claimOnce(QueueStore& queue, const std::vector<std::string>& busy, int64_t n) {
  const Clock::time_point start = Clock::now();
  StatusOr<DueApps> due = queue.appsWithDueItems();
  if (!due.ok()) fail("applications with items due", due.status());
  StatusOr<QueueItem> item = queue.claimNext(busy);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!item.ok()) fail("claim", item.status());
  SentRecord sent{.sentAt = absl::Now(),
                  .sid = absl::StrCat("SMclaimbench", n),
                  .segments = 1,
                  .carrierUsageKind = "unknown_carrier"};
  StatusOr<Settled> recorded = queue.recordSent(*item, sent);
  if (!recorded.ok()) fail("record", recorded.status());
  return us;
}

// The claim's lookup alone, timed: its SELECT ... FOR UPDATE SKIP LOCKED
// in a transaction that is then rolled back.
double lookupOnce(Pool& db, const std::vector<std::string>& busy) {
  SqlParams params;
  for (size_t branch = 0; branch < QueueStore::kClaimBranches; ++branch) {
    for (const std::string& phone : busy) params.push_back(phone);
  }
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) fail("acquire", conn.status());
  if (Status s = (*conn)->begin(); !s.ok()) fail("begin", s);
  const Clock::time_point start = Clock::now();
  StatusOr<SqlResult> rows = (*conn)->query(QueueStore::claimSqlForTest(busy.size()), params);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!rows.ok()) fail("lookup", rows.status());
  if (rows->rows.empty()) fail("lookup", makeError(ErrorKind::kNotFound, "nothing due"));
  (void)(*conn)->rollback();
  return us;
}

struct Summary {
  double medianUs = 0;
  double meanUs = 0;
  double p99Us = 0;
};

Summary summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Summary s;
  if (us.empty()) return s;
  double total = 0;
  for (double v : us) total += v;
  s.meanUs = total / static_cast<double>(us.size());
  s.medianUs = us[us.size() / 2];
  s.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

}  // namespace

int runClaimPass(const Args& args) {
  const std::string dsn = args.str("dsn");
  const int64_t rows = std::max<int64_t>(args.i64("rows", 1000000), 1);
  const int64_t passes = std::max<int64_t>(args.i64("passes", 500), 1);
  const int64_t warmup = std::min<int64_t>(passes / 10 + 1, 50);
  std::vector<std::string> busy;
  for (int64_t i = 0; i < std::clamp<int64_t>(args.i64("busy", 8), 0, 64); ++i) {
    busy.push_back(absl::StrCat("+1999555", 1000 + i));
  }
  const std::string small = "lw_claim_bench_small", large = "lw_claim_bench_large";
  createTable(dsn, small, passes + warmup + 10);
  createTable(dsn, large, std::max(rows, passes + warmup + 10));

  std::unique_ptr<Pool> smallDb = openServicePool(withDatabase(dsn, small));
  std::unique_ptr<Pool> largeDb = openServicePool(withDatabase(dsn, large));
  const int64_t scheduled = std::max<int64_t>(args.i64("scheduled", 100000), 0);
  addScheduled(*largeDb, scheduled);
  QueueStore smallQueue(*smallDb), largeQueue(*largeDb);
  std::vector<double> smallUs, largeUs, smallLookupUs, largeLookupUs;
  for (int64_t i = 0; i < warmup + passes; ++i) {
    const double sl = lookupOnce(*smallDb, busy);
    const double ll = lookupOnce(*largeDb, busy);
    const double s = claimOnce(smallQueue, busy, i);
    const double l = claimOnce(largeQueue, busy, i);
    if (i < warmup) continue;
    smallLookupUs.push_back(sl);
    largeLookupUs.push_back(ll);
    smallUs.push_back(s);
    largeUs.push_back(l);
  }
  const Summary s = summarise(smallUs), l = summarise(largeUs);
  const Summary sl = summarise(smallLookupUs), ll = summarise(largeLookupUs);
  const double highUs = claimArrivingHigh(*largeDb, largeQueue, busy);
  std::printf("scheduled=%lld high_claim_us=%.0f high_first=1 ", static_cast<long long>(scheduled),
              highUs);
  std::printf("%s\n",
              absl::StrFormat("rows=%d passes=%d busy=%d small_median_us=%.0f small_mean_us=%.0f "
                              "small_p99_us=%.0f large_median_us=%.0f large_mean_us=%.0f "
                              "large_p99_us=%.0f ratio_median=%.2f ratio_mean=%.2f "
                              "small_lookup_median_us=%.0f large_lookup_median_us=%.0f "
                              "lookup_ratio_median=%.2f",
                              rows, passes, busy.size(), s.medianUs, s.meanUs, s.p99Us,
                              l.medianUs, l.meanUs, l.p99Us,
                              s.medianUs > 0 ? l.medianUs / s.medianUs : 0,
                              s.meanUs > 0 ? l.meanUs / s.meanUs : 0, sl.medianUs, ll.medianUs,
                              sl.medianUs > 0 ? ll.medianUs / sl.medianUs : 0)
                  .c_str());
  if (args.str("keep").empty()) {
    std::unique_ptr<Pool> server = schemaPool(dsn);
    for (const std::string& name : {small, large}) {
      (void)server->exec("DROP DATABASE IF EXISTS " + name);
    }
  }
  return 0;
}

}  // namespace lw::bench
