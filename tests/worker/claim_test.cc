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
#include "support/queued_items.h"
#include "support/relayed_database.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::optIn;
using testing::queuedRow;
using testing::QueuedItem;
using testing::QueuedRow;
using testing::seedQueued;
using testing::TestDatabase;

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
  const std::string first = seedQueued({"+14155550601", "first", 30});
  const std::string second = seedQueued({"+14155550602", "second", 20});
  seedQueued({"+14155550601", "third", 10});  // never first: due after both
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
    const QueuedRow before = c.want.empty() ? QueuedRow{} : queuedRow(c.want);
    StatusOr<QueueItem> got = queue.claimNext(c.busy);
    if (c.want.empty()) {
      EXPECT_TRUE(isKind(got.status(), ErrorKind::kNotFound)) << got.status();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->id, c.want);
    EXPECT_EQ(queuedRow(c.want).status, "sending");
    StatusOr<Settled> back = queue.releaseUnsent(*got);
    ASSERT_TRUE(back.ok() && *back == Settled::kApplied);
    const QueuedRow after = queuedRow(c.want);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.messageStatus, before.messageStatus);
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.due, before.due);
    // Given back twice: the second is a repeat and changes nothing.
    StatusOr<Settled> again = queue.releaseUnsent(*got);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, Settled::kAlreadyApplied);
    EXPECT_EQ(queuedRow(c.want).attempts, before.attempts);
  }
  std::vector<std::string> tooMany(QueueStore::kMaxBusyPhones + 1, "+1");
  EXPECT_FALSE(queue.claimNext(tooMany).ok());
}

// A row another connection holds locked is passed over, not waited for.
TEST_F(ClaimTest, RowsLockedByAnotherClaimerAreSkipped) {
  const std::string locked = seedQueued({"+14155550701", "locked", 30});
  const std::string free = seedQueued({"+14155550702", "free", 20});
  StatusOr<PooledConn> other = TestDatabase::get().pool().acquire();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->begin().ok());
  ASSERT_TRUE((*other)->query("SELECT id FROM sms_queue WHERE id = ? FOR UPDATE", {locked}).ok());

  StatusOr<QueueItem> got = stores->queue.claimNext();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->id, free);
  EXPECT_EQ(queuedRow(locked).status, "queued");

  ASSERT_TRUE((*other)->rollback().ok());
  got = stores->queue.claimNext();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->id, locked) << "free again once the lock is gone";
}

// The connection is lost on the claim's COMMIT (a database node lost at
// that moment). When the server took the COMMIT, the claim is found by its
// token and returned, not left "sending" under a token nobody holds (which
// only the stale recovery would find, minutes later); when the COMMIT never
// reached it, nothing was claimed, the claim says the database was
// unavailable and the next one takes the item.
TEST_F(ClaimTest, AClaimWhoseCommitAnswerWasLostIsFoundByItsToken) {
  struct Case {
    const char* name;
    bool commitReachesServer;
  };
  for (const Case& c : {Case{"COMMIT taken", true}, Case{"COMMIT lost on the way", false}}) {
    SCOPED_TRACE(c.name);
    TestDatabase::get().reset();
    const std::string id = seedQueued({"+14155550611", "one", 10});
    testing::RelayedDatabase db = testing::relayedTestDatabase();
    Config cfg = testing::testConfig();
    cfg.databaseDsn = db.dsn;
    testing::Stores relayed(cfg);
    db.relay->cutWhenClientSends("COMMIT", c.commitReachesServer);
    StatusOr<QueueItem> got = relayed.queue.claimNext();
    if (c.commitReachesServer) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->id, id);
      EXPECT_EQ(queuedRow(id).status, "sending");
      EXPECT_EQ(TestDatabase::get()
                    .must("SELECT claim_token FROM sms_queue WHERE id = ?", {id})
                    .rows.at(0)
                    .str(size_t{0}),
                got->claimToken)
          << "the returned claim is the one that committed";
      StatusOr<Settled> back = stores->queue.releaseUnsent(*got);
      ASSERT_TRUE(back.ok()) << back.status();
      EXPECT_EQ(*back, Settled::kApplied);
    } else {
      EXPECT_TRUE(isKind(got.status(), ErrorKind::kUnavailable)) << got.status();
      EXPECT_EQ(queuedRow(id).status, "queued");
    }
    StatusOr<QueueItem> next = stores->queue.claimNext();
    ASSERT_TRUE(next.ok()) << next.status();
    EXPECT_EQ(next->id, id);
  }
}

}  // namespace
}  // namespace lw
