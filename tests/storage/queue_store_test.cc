// QueueStore's moves, grouped as its header groups them. Each settling
// write names its attempt: a write whose attempt was taken over changes
// nothing, a write tried again after its commit's answer was lost is told
// apart from a lost race, and both rows move together or not at all.
#include "storage/queue_store.h"

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "support/queued_items.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::QueuedItem;
using testing::seedQueued;
using testing::TestDatabase;

// One queue row and its message row as a test sees them; an empty string stands for NULL in sid,
// token and heldDay.
struct Rows {
  std::string status;
  std::string messageStatus;
  std::string sid;
  std::string token;
  std::string heldDay;
  int64_t heldSegments = 0;
};

Rows rowsOf(const std::string& queueId) {
  SqlResult r = TestDatabase::get().must(
      "SELECT q.status, m.status AS m_status, COALESCE(m.twilio_message_sid, '') AS sid, "
      "COALESCE(q.claim_token, '') AS token, COALESCE(CAST(q.cap_reserved_day AS CHAR), '') "
      "AS held_day, q.cap_reserved_segments FROM sms_queue q JOIN sms_messages m "
      "ON m.id = q.message_id WHERE q.id = ?",
      {queueId});
  // The inner join gives no row when either side is missing. That is recorded as a failure and
  // default Rows come back, so the caller can go on without indexing an empty result.
  EXPECT_EQ(r.rows.size(), 1u);
  if (r.rows.empty()) return {};
  const SqlRow& x = r.rows[0];
  return {x.str("status"), x.str("m_status"), x.str("sid"),
          x.str("token"),  x.str("held_day"), x.i64("cap_reserved_segments")};
}

class QueueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    pool = testing::testPool(testing::testConfig());
    store = std::make_unique<QueueStore>(*pool);
  }
  // A hook may capture a test's locals by reference, and these are gone once the test body has
  // returned.
  void TearDown() override { store->setBeforeSettleForTest(nullptr); }

  // Adds one item, due five seconds ago so that it can be claimed at once, and claims it. ASSERT
  // cannot be used in a function that returns a value, so a failed claim is reported and gives an
  // empty item. claimNext is not told which item to take, so earlier items must be out of the
  // queue by then.
  QueueItem claimOne(const std::string& to = "+14155550100") {
    seedQueued(QueuedItem{.to = to, .body = "hello", .dueSecondsAgo = 5});
    StatusOr<QueueItem> item = store->claimNext();
    EXPECT_TRUE(item.ok()) << item.status();
    return item.ok() ? *item : QueueItem{};
  }

  // The item as a second claim finds it after the first attempt lapsed:
  // back in the queue, claimed again with a token of its own.
  QueueItem takeOver(const QueueItem& first) {
    // Only the status and the due time change. The row keeps the first attempt's token until
    // claimNext writes a new one.
    TestDatabase::get().must(
        "UPDATE sms_queue SET status = 'pending_retry', next_attempt_at = UTC_TIMESTAMP(6) "
        "WHERE id = ?",
        {first.id});
    StatusOr<QueueItem> again = store->claimNext();
    EXPECT_TRUE(again.ok()) << again.status();
    EXPECT_NE(again->claimToken, first.claimToken);
    return *again;
  }

  // Declared before store, which is built on *pool: members are destroyed in reverse order, so the
  // store goes first.
  std::unique_ptr<Pool> pool;
  std::unique_ptr<QueueStore> store;
};

// ---- Worker -----------------------------------------------------------------

TEST_F(QueueStoreTest, EveryClaimWritesAFreshToken) {
  QueueItem first = claimOne();
  ASSERT_FALSE(first.claimToken.empty());
  EXPECT_EQ(rowsOf(first.id).token, first.claimToken);
  QueueItem second = takeOver(first);
  EXPECT_EQ(rowsOf(first.id).token, second.claimToken);
}

// A write of a lapsed attempt, arriving after another claim took the item,
// changes nothing, whatever the status it finds.
TEST_F(QueueStoreTest, SettlingWritesOfALapsedAttemptChangeNothing) {
  const SentRecord sent{.sentAt = absl::Now(), .sid = "SMold", .segments = 1, .carrierUsageKind = "unknown_carrier"};
  const FailureRecord retry{.status = kQueuePendingRetry, .error = "late failure"};
  struct Case {
    const char* name;
    std::function<StatusOr<Settled>(QueueStore&, const QueueItem& lapsed)> write;
  } cases[] = {
      {"sent", [&](QueueStore& s, const QueueItem& i) { return s.recordSent(i, sent); }},
      {"failure",
       [&](QueueStore& s, const QueueItem& i) { return s.recordFailure(i, kQueueSending, retry); }},
      {"release", [](QueueStore& s, const QueueItem& i) { return s.releaseUnsent(i); }},
      {"unknown outcome",
       [](QueueStore& s, const QueueItem& i) { return s.noteOutcomeUnknown(i, "timed out"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty queue, so the claim can only return the item just added.
    TestDatabase::get().reset();
    QueueItem lapsed = claimOne();
    QueueItem current = takeOver(lapsed);
    StatusOr<Settled> late = c.write(*store, lapsed);
    // Losing the item is an ordinary result and not an error: the call succeeds and its value is
    // kMovedOn.
    ASSERT_TRUE(late.ok()) << late.status();
    EXPECT_EQ(*late, Settled::kMovedOn);
    Rows rows = rowsOf(current.id);
    // The row is in sending for the lapsed and the current attempt alike, so a write that looked
    // only at the status would get through. The token is what tells the two apart.
    EXPECT_EQ(rows.status, "sending");
    EXPECT_EQ(rows.sid, "");
    EXPECT_EQ(rows.token, current.claimToken);
    // The current attempt still settles.
    StatusOr<Settled> own =
        store->recordSent(current, {.sentAt = absl::Now(), .sid = "SMnew", .segments = 1, .carrierUsageKind = "unknown_carrier"});
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(*own, Settled::kApplied);
    EXPECT_EQ(rowsOf(current.id).sid, "SMnew");
  }
}

// The row moves between the caller's decision and its write (the hook
// stands in for another writer): the write sees it and changes nothing.
TEST_F(QueueStoreTest, ARowMovedJustBeforeTheWriteIsLeftAlone) {
  QueueItem item = claimOne();
  // Changes the status but not the token, so here it is the expected status, sending, that no
  // longer matches.
  store->setBeforeSettleForTest([&](const std::string& id) {
    TestDatabase::get().must("UPDATE sms_queue SET status = 'canceled' WHERE id = ?", {id});
  });
  StatusOr<Settled> r = store->recordFailure(
      item, kQueueSending, {.status = kQueueStuck, .error = "refused"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Settled::kMovedOn);
  EXPECT_EQ(rowsOf(item.id).status, "canceled");
}

// A write tried again after its first try committed (the answer to the
// COMMIT was lost) is told apart from a lost race, so its follow-ups run.
TEST_F(QueueStoreTest, ARepeatOfACommittedWriteIsAlreadyApplied) {
  QueueItem item = claimOne();
  const SentRecord sent{.sentAt = absl::Now(), .sid = "SM1", .segments = 1, .carrierUsageKind = "unknown_carrier"};
  // The first call commits and reports kApplied; the second brings the same token and SID and is
  // recognised as a repeat. With SM2 the token still fits but the SID differs, so the write counts
  // as moved on.
  ASSERT_EQ(*store->recordSent(item, sent), Settled::kApplied);
  EXPECT_EQ(*store->recordSent(item, sent), Settled::kAlreadyApplied);
  SentRecord other = sent;
  other.sid = "SM2";
  EXPECT_EQ(*store->recordSent(item, other), Settled::kMovedOn) << "another SID is not a repeat";

  // The first item is already sent, so this claim can only return the new one. Repeating a failure
  // with the same record has to be recognised in the same way.
  QueueItem failed = claimOne("+14155550101");
  const FailureRecord park{.status = kQueueStuck, .error = "refused"};
  ASSERT_EQ(*store->recordFailure(failed, kQueueSending, park), Settled::kApplied);
  EXPECT_EQ(*store->recordFailure(failed, kQueueSending, park), Settled::kAlreadyApplied);
}

// What commits with a move commits only with it: an error in the
// alongside write leaves both rows as they were.
TEST_F(QueueStoreTest, BothRowsOrNeither) {
  QueueItem item = claimOne();
  StatusOr<Settled> r = store->recordSent(
      item, {.sentAt = absl::Now(), .sid = "SM1", .segments = 1, .carrierUsageKind = "unknown_carrier"},
      [](Conn&, const CapHold&) { return absl::InternalError("usage write failed"); });
  // The callback's error makes recordSent fail, and the rows keep the state the claim gave them:
  // both in sending, with no SID.
  EXPECT_FALSE(r.ok());
  Rows rows = rowsOf(item.id);
  EXPECT_EQ(rows.status, "sending");
  EXPECT_EQ(rows.messageStatus, "sending");
  EXPECT_EQ(rows.sid, "");
}

TEST_F(QueueStoreTest, StaleRequeueNamesTheAttemptByItsClaimTime) {
  QueueItem item = claimOne();
  // Ages the claim by three minutes in place of waiting, so that staleSends lists it.
  TestDatabase::get().must(
      "UPDATE sms_queue SET processing_at = DATE_SUB(processing_at, INTERVAL 3 MINUTE) "
      "WHERE id = ?",
      {item.id});
  StatusOr<std::vector<StaleSend>> stale = store->staleSends(10);
  ASSERT_TRUE(stale.ok());
  ASSERT_EQ(stale->size(), 1u);
  StaleSend wrongTime = (*stale)[0];
  // The wrong time, one second off, is tried first. After a successful requeue the row is in
  // pending_retry, and a second call could be turned away for its status, which would prove
  // nothing about the time.
  wrongTime.attemptBegan += absl::Seconds(1);
  EXPECT_EQ(*store->requeueStale(wrongTime), Settled::kMovedOn);
  EXPECT_EQ(*store->requeueStale((*stale)[0]), Settled::kApplied);
  EXPECT_EQ(rowsOf(item.id).status, "pending_retry");
}

// ---- T-Mobile cap holds -----------------------------------------------------

TEST_F(QueueStoreTest, AHoldLastsUntilTheAttemptSettles) {
  struct Case {
    const char* name;
    std::function<StatusOr<Settled>(QueueStore&, const QueueItem&)> settle;
    // True where the message may have gone out without an answer: its segments then stay counted
    // against the day. A known result, or an item given back unsent, ends the hold.
    bool keepsHold;
  } cases[] = {
      {"sent",
       [](QueueStore& s, const QueueItem& i) {
         return s.recordSent(i, {.sentAt = absl::Now(), .sid = "SM1", .segments = 2, .carrierUsageKind = "unknown_carrier"});
       },
       false},
      {"definite failure",
       [](QueueStore& s, const QueueItem& i) {
         return s.recordFailure(i, kQueueSending, {.status = kQueuePendingRetry, .error = "x"});
       },
       false},
      {"parked with its outcome unknown",
       [](QueueStore& s, const QueueItem& i) {
         return s.recordFailure(i, kQueueSending,
                                {.status = kQueueStuck, .error = "unknown outcome",
                                 .keepCapHold = true});
       },
       true},
      {"unknown outcome", [](QueueStore& s, const QueueItem& i) {
         return s.noteOutcomeUnknown(i, "timed out");
       },
       true},
      {"given back", [](QueueStore& s, const QueueItem& i) { return s.releaseUnsent(i); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase::get().reset();
    QueueItem item = claimOne();
    const CapHold hold{.day = "2026-12-15", .segments = 2};
    {
      // The block gives the connection back before settle runs, which works through the same pool.
      StatusOr<PooledConn> conn = pool->acquire();
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(*store->holdCap(**conn, item, hold));
      EXPECT_EQ(*store->capHeldOn(**conn, "2026-12-15"), 2);
    }
    StatusOr<Settled> r = c.settle(*store, item);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(*r, Settled::kApplied);
    StatusOr<PooledConn> conn = pool->acquire();
    // Held segments for the day: still 2 if the hold stays, 0 once the settling write has released
    // it.
    EXPECT_EQ(*store->capHeldOn(**conn, "2026-12-15"), c.keepsHold ? 2 : 0);
  }
}

TEST_F(QueueStoreTest, TheSentRecordHandsItsHoldToTheUsageWrite) {
  QueueItem item = claimOne();
  {
    StatusOr<PooledConn> conn = pool->acquire();
    ASSERT_TRUE(*store->holdCap(**conn, item, {.day = "2026-12-14", .segments = 3}));
  }
  CapHold released;
  ASSERT_EQ(*store->recordSent(item, {.sentAt = absl::Now(), .sid = "SM1", .segments = 3, .carrierUsageKind = "unknown_carrier"},
                               [&](Conn&, const CapHold& h) {
                                 // The day comes from the hold placed above, since the SentRecord
                                 // passed in names none. The usage write can thus count against
                                 // the day the segments were held for.
                                 released = h;
                                 return absl::OkStatus();
                               }),
            Settled::kApplied);
  EXPECT_EQ(released.day, "2026-12-14");
  EXPECT_EQ(released.segments, 3);
}

TEST_F(QueueStoreTest, AHoldNeedsTheAttemptStillInFlight) {
  QueueItem item = claimOne();
  QueueItem current = takeOver(item);
  StatusOr<PooledConn> conn = pool->acquire();
  // A refused hold is a false value and not an error, and it does not stop the current attempt
  // from placing its own just after.
  EXPECT_FALSE(*store->holdCap(**conn, item, {.day = "2026-12-15", .segments = 1}))
      << "the lapsed attempt holds nothing";
  EXPECT_TRUE(*store->holdCap(**conn, current, {.day = "2026-12-15", .segments = 1}));
}

// ---- Deferred consent changes -------------------------------------------------

// A lookup that cannot be made is an error, never "nothing pending".
TEST_F(QueueStoreTest, PendingConsentLookupFailsClosed) {
  Config cfg = testing::testConfig();
  // Nothing is expected to listen on this loopback port, so connecting fails, and the one-second
  // timeout bounds the wait. The pool and store can still be built; the failure comes out at the
  // lookup.
  cfg.databaseDsn = "lark_wire@tcp(127.0.0.1:1)/none?timeout=1s";
  std::unique_ptr<Pool> gone = testing::testPool(cfg);
  QueueStore unreachable(*gone);
  StatusOr<bool> pending = unreachable.hasPendingConsentChange("+14155550100", "out", "");
  // A caller given false would take the number as having no opt-out under way, so the result must
  // not be ok.
  EXPECT_FALSE(pending.ok());
}

}  // namespace
}  // namespace lw
