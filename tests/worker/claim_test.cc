// The claim the worker's senders share: due order over both claimable
// statuses, numbers with a send in flight left out, rows locked by another
// claimer skipped, and an unposted claim given back; on the real database.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage/queue_store.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

struct Item {
  std::string to;
  std::string body;
  int64_t dueSecondsAgo = 0;
  int64_t segments = 1;
};

void optIn(const std::string& phone) {
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', "
      "'test') ON DUPLICATE KEY UPDATE status = 'in'",
      {phone});
}

// A queued item as intake leaves it, opted in; returns the queue id.
std::string seed(const Item& s) {
  optIn(s.to);
  const std::string id = newId(), qid = newId();
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "estimated_segments, created_at, updated_at) VALUES (?, ?, 'outbound', '', ?, ?, "
      "'queued', ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
      {id, qid, s.to, s.body, s.segments});
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, "
      "estimated_segments, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, '', ?, "
      "'queued', ?, DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), UTC_TIMESTAMP(6), "
      "UTC_TIMESTAMP(6))",
      {qid, id, s.to, s.body, s.segments, s.dueSecondsAgo});
  return qid;
}

struct Row {
  std::string status;
  std::string messageStatus;
  int64_t attempts = 0;
  std::string due;  // next_attempt_at as text, to the microsecond
  bool processingAtNull = true;
};

Row row(const std::string& qid) {
  SqlResult r = TestDatabase::get().must(
      "SELECT q.status, m.status AS m_status, q.attempts, "
      "DATE_FORMAT(q.next_attempt_at, '%Y-%m-%d %H:%i:%s.%f') AS due, "
      "q.processing_at IS NULL AS p_null "
      "FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id WHERE q.id = ?",
      {qid});
  EXPECT_EQ(r.rows.size(), 1u);
  if (r.rows.empty()) return {};
  const SqlRow& x = r.rows[0];
  return Row{x.str("status"), x.str("m_status"), x.i64("attempts"), x.str("due"),
             x.i64("p_null") == 1};
}

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    stores = std::make_unique<testing::Stores>(testing::testConfig());
  }
  std::unique_ptr<testing::Stores> stores;
};

// Due order across both claimable statuses, numbers with a send in flight
// left out, and an item given back exactly as it was.
TEST_F(ClaimTest, DueOrderBusyNumbersAndGivingBack) {
  const std::string first = seed({"+14155550601", "first", 30});
  const std::string second = seed({"+14155550602", "second", 20});
  seed({"+14155550601", "third", 10});  // never first: due after both
  TestDatabase::get().must(
      "UPDATE sms_queue q JOIN sms_messages m ON m.id = q.message_id SET q.status = "
      "'pending_retry', m.status = 'pending_retry', q.attempts = 2 WHERE q.id = ?",
      {second});
  QueueStore& queue = stores->queue;

  struct Case {
    std::vector<std::string> busy;
    std::string want;  // "" for none
  } cases[] = {
      {{}, first},
      {{"+14155550601"}, second},
      {{"+14155550602"}, first},
      {{"+14155550601", "+14155550602"}, ""},
      {{"+14155550699", "+14155550601"}, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy.size());
    const Row before = c.want.empty() ? Row{} : row(c.want);
    StatusOr<QueueItem> got = queue.claimNext(c.busy);
    if (c.want.empty()) {
      EXPECT_TRUE(isKind(got.status(), ErrorKind::kNotFound)) << got.status();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->id, c.want);
    EXPECT_EQ(row(c.want).status, "sending");
    StatusOr<bool> back = queue.releaseUnsent(*got);
    ASSERT_TRUE(back.ok() && *back);
    const Row after = row(c.want);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.messageStatus, before.messageStatus);
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.due, before.due);
    // Given back twice: the second finds nothing to give back.
    StatusOr<bool> again = queue.releaseUnsent(*got);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
  std::vector<std::string> tooMany(QueueStore::kMaxBusyPhones + 1, "+1");
  EXPECT_FALSE(queue.claimNext(tooMany).ok());
}

// A row another connection holds locked is passed over, not waited for.
TEST_F(ClaimTest, RowsLockedByAnotherClaimerAreSkipped) {
  const std::string locked = seed({"+14155550701", "locked", 30});
  const std::string free = seed({"+14155550702", "free", 20});
  StatusOr<PooledConn> other = TestDatabase::get().pool().acquire();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->begin().ok());
  ASSERT_TRUE((*other)->query("SELECT id FROM sms_queue WHERE id = ? FOR UPDATE", {locked}).ok());

  StatusOr<QueueItem> got = stores->queue.claimNext();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->id, free);
  EXPECT_EQ(row(locked).status, "queued");

  ASSERT_TRUE((*other)->rollback().ok());
  got = stores->queue.claimNext();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->id, locked) << "free again once the lock is gone";
}

}  // namespace
}  // namespace lw
