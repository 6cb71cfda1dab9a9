// QueueAdmin against a real database, by operation: what a move does when
// the item changes between its read and its update (the row moved by
// another writer stays as that writer left it, and the answer is kChanged),
// and that a move commits whole with its audit row and the consent change
// it settles, or not at all. The answers' texts and codes, the statuses each
// move takes and the counters' names are pinned by the handler tests.
#include "ops/queue_admin.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "handlers/seed.h"
#include "support/queued_items.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "worker/pre_send_check.h"

namespace lw {
namespace {

using testing::messageStatus;
using testing::optIn;
using testing::queueStatus;
using testing::seedQueueItem;
using testing::TestDatabase;

constexpr char kPhone[] = "+14155550100";  // opted in
constexpr char kPendingPhone[] = "+14155550201";  // no consent yet; an item waits to write "out"

// QueueAdmin with its real collaborators on the test database; counts the
// nudges it gives the worker.
struct AdminUnderTest : testing::Stores {
  AdminUnderTest()
      : Stores(testing::testConfig()),
        check(gate),
        admin(queue, audit, finalizer, check, [this] { ++wakes; }) {}
  PreSendCheck check;
  std::atomic<int> wakes{0};
  QueueAdmin admin;
};

// While alive, the database refuses to insert the audit rows that match
// `when` (a condition on NEW), as a full disk would.
class RefusedAuditRows {
 public:
  explicit RefusedAuditRows(const std::string& when) {
    run("DROP TRIGGER IF EXISTS refuse_audit_rows");
    run("CREATE TRIGGER refuse_audit_rows BEFORE INSERT ON sms_queue_actions FOR EACH ROW "
        "IF " + when + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
  }
  ~RefusedAuditRows() { run("DROP TRIGGER IF EXISTS refuse_audit_rows"); }

 private:
  static void run(const std::string& sql) {
    StatusOr<PooledConn> c = TestDatabase::get().pool().acquire();
    ASSERT_TRUE(c.ok()) << c.status();
    Status s = (*c)->execText(sql);
    EXPECT_TRUE(s.ok()) << sql << ": " << s;
  }
};

std::string column(const std::string& id, const std::string& expr) {
  SqlResult r = TestDatabase::get().must("SELECT " + expr + " FROM sms_queue WHERE id = ?", {id});
  if (r.rows.empty()) return "<no row>";
  return r.rows[0].isNull(size_t{0}) ? "NULL" : r.rows[0].str(size_t{0});
}

std::string consentOf(const std::string& phone) {
  SqlResult r = TestDatabase::get().must(
      "SELECT status FROM sms_consent_numbers WHERE phone_e164 = ?", {phone});
  return r.rows.empty() ? "<none>" : r.rows[0].str(size_t{0});
}

// "queue id/action" of every audit row, oldest first.
std::vector<std::string> auditTrail() {
  SqlResult r = TestDatabase::get().must(
      "SELECT COALESCE(queue_id, 'NULL'), action FROM sms_queue_actions ORDER BY id");
  std::vector<std::string> out;
  for (const SqlRow& row : r.rows) out.push_back(row.str(size_t{0}) + "/" + row.str(size_t{1}));
  return out;
}

// Item `id` waits to write consent "out" for kPendingPhone when it ends.
void seedWithPendingOptOut(const std::string& id, const std::string& status) {
  seedQueueItem(id, status, kPendingPhone);
  TestDatabase::get().must(
      "UPDATE sms_queue SET consent_finalize_status = 'out', consent_finalize_source = 'crm' "
      "WHERE id = ?",
      {id});
}

class QueueAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    parts_ = std::make_unique<AdminUnderTest>();
    optIn(kPhone);
  }
  void TearDown() override { parts_->queue.setBeforeOperatorUpdateForTest(nullptr); }

  // Another writer moves `onlyId` (any item when "") to `status` between
  // the admin's read and its update.
  void moveBeforeUpdate(const std::string& status, const std::string& onlyId = "") {
    parts_->queue.setBeforeOperatorUpdateForTest([status, onlyId](const std::string& id) {
      if (!onlyId.empty() && id != onlyId) return;
      TestDatabase::get().must("UPDATE sms_queue SET status = ? WHERE id = ?", {status, id});
    });
  }

  QueueAdmin& admin() { return parts_->admin; }
  int wakes() const { return parts_->wakes; }

  const OperatorNote note_{.actor = "ops-1", .reason = "test"};
  std::unique_ptr<AdminUnderTest> parts_;
};

// ---- Cancel -----------------------------------------------------------------

using Cancel = QueueAdminTest;

TEST_F(Cancel, LostRaceChangesNothingAndLeavesTheConsentChangePending) {
  seedWithPendingOptOut("q-1", "queued");
  moveBeforeUpdate("sending");
  StatusOr<QueueMoveResult> r = admin().cancel("q-1", note_);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->outcome, QueueMoveOutcome::kChanged);
  EXPECT_EQ(queueStatus("q-1"), "sending");
  EXPECT_EQ(messageStatus("m-q-1"), "queued");
  EXPECT_EQ(column("q-1", "consent_finalized_at"), "NULL");
  EXPECT_EQ(consentOf(kPendingPhone), "<none>");
  EXPECT_TRUE(auditTrail().empty());
}

TEST_F(Cancel, RefusedAuditRowUndoesTheCancelAndTheConsentItSettled) {
  seedWithPendingOptOut("q-1", "queued");
  {
    RefusedAuditRows refused("NEW.action = 'cancel'");
    EXPECT_FALSE(admin().cancel("q-1", note_).ok());
  }
  EXPECT_EQ(queueStatus("q-1"), "queued");
  EXPECT_EQ(messageStatus("m-q-1"), "queued");
  EXPECT_EQ(column("q-1", "consent_finalized_at"), "NULL");
  EXPECT_EQ(consentOf(kPendingPhone), "<none>");
  EXPECT_TRUE(auditTrail().empty()) << "the settled change's own row goes too";

  StatusOr<QueueMoveResult> again = admin().cancel("q-1", note_);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->outcome, QueueMoveOutcome::kDone);
  EXPECT_EQ(consentOf(kPendingPhone), "out");
}

// ---- Delete and clear -------------------------------------------------------

using DeleteAndClear = QueueAdminTest;

TEST_F(DeleteAndClear, LostRaceChangesNothing) {
  seedQueueItem("q-1", "failed");
  moveBeforeUpdate("pending_retry");  // another operator retried it
  StatusOr<QueueMoveResult> r = admin().deleteItem("q-1", note_);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->outcome, QueueMoveOutcome::kChanged);
  EXPECT_EQ(queueStatus("q-1"), "pending_retry");
  EXPECT_EQ(column("q-1", "deleted_at"), "NULL");
  EXPECT_TRUE(auditTrail().empty());
}

// An item whose delete cannot be audited stays, with its consent change
// pending; the other listed items are deleted all the same.
TEST_F(DeleteAndClear, ListedItemWhoseAuditRowIsRefusedStays) {
  seedWithPendingOptOut("refused", "failed");
  seedQueueItem("fine", "failed");
  {
    RefusedAuditRows refused("NEW.action = 'delete' AND NEW.queue_id = 'refused'");
    EXPECT_FALSE(admin().deleteItem("refused", note_).ok());
    StatusOr<int64_t> deleted = admin().clear({"refused", "fine"}, note_);
    ASSERT_TRUE(deleted.ok()) << deleted.status();
    EXPECT_EQ(*deleted, 1);
  }
  EXPECT_EQ(queueStatus("refused"), "failed");
  EXPECT_EQ(column("refused", "consent_finalized_at"), "NULL");
  EXPECT_EQ(consentOf(kPendingPhone), "<none>");
  EXPECT_EQ(queueStatus("fine"), "deleted");
  EXPECT_EQ(auditTrail(), std::vector<std::string>{"fine/delete"});
}

// Clearing the finished items is one statement over every one of them, so
// it has no read to lose a race after; its all-or-nothing is the audit row.
TEST_F(DeleteAndClear, FinishedItemsStayWhenTheClearCannotBeAudited) {
  seedWithPendingOptOut("sent", "sent");
  seedQueueItem("canceled", "canceled");
  {
    RefusedAuditRows refused("NEW.action = 'clear_terminal'");
    EXPECT_FALSE(admin().clear({}, note_).ok());
  }
  EXPECT_EQ(queueStatus("sent"), "sent");
  EXPECT_EQ(queueStatus("canceled"), "canceled");
  EXPECT_EQ(column("sent", "consent_finalized_at"), "NULL");
  EXPECT_EQ(consentOf(kPendingPhone), "<none>");
  EXPECT_TRUE(auditTrail().empty());
}

// ---- Retry and mark pending retry -------------------------------------------

using RetryAndMark = QueueAdminTest;

struct RetryCase {
  const char* name;
  StatusOr<QueueMoveResult> (QueueAdmin::*move)(const std::string&, const std::string&);
  const char* seeded;
  const char* action;  // the audit row's
};

const RetryCase kRetryCases[] = {
    {"retry", &QueueAdmin::retry, "stuck", "retry"},
    {"mark", &QueueAdmin::markPendingRetry, "failed", "mark_pending_retry"},
};

// The worker is nudged only for an item that went back to the queue.
TEST_F(RetryAndMark, LostRaceChangesNothingAndLeavesTheWorkerAlone) {
  for (const RetryCase& c : kRetryCases) {
    const std::string id = std::string("race-") + c.name;
    seedQueueItem(id, c.seeded, kPhone);
    moveBeforeUpdate("sending");
    StatusOr<QueueMoveResult> r = (admin().*c.move)(id, "ops-1");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status();
    EXPECT_EQ(r->outcome, QueueMoveOutcome::kChanged) << c.name;
    EXPECT_EQ(queueStatus(id), "sending") << c.name;
    EXPECT_EQ(messageStatus("m-" + id), c.seeded) << c.name;
    EXPECT_EQ(column(id, "last_manual_action"), "NULL") << c.name;
  }
  EXPECT_EQ(wakes(), 0);
  EXPECT_TRUE(auditTrail().empty());
}

TEST_F(RetryAndMark, RefusedAuditRowLeavesBothRowsAsTheyWere) {
  for (const RetryCase& c : kRetryCases) {
    const std::string id = std::string("refused-") + c.name;
    seedQueueItem(id, c.seeded, kPhone);
    TestDatabase::get().must("UPDATE sms_messages SET twilio_message_sid = 'SM1' WHERE id = ?",
                             {"m-" + id});
    {
      RefusedAuditRows refused(std::string("NEW.action = '") + c.action + "'");
      EXPECT_FALSE((admin().*c.move)(id, "ops-1").ok()) << c.name;
    }
    EXPECT_EQ(queueStatus(id), c.seeded) << c.name;
    EXPECT_EQ(column(id, "manual_retry_count"), "0") << c.name;
    EXPECT_EQ(messageStatus("m-" + id), c.seeded) << c.name;
    EXPECT_EQ(TestDatabase::get()
                  .must("SELECT twilio_message_sid FROM sms_messages WHERE id = ?", {"m-" + id})
                  .rows[0]
                  .str(size_t{0}),
              "SM1")
        << c.name;
  }
  EXPECT_EQ(wakes(), 0);
  EXPECT_TRUE(auditTrail().empty());
}

// ---- Retry stuck ------------------------------------------------------------

using RetryStuck = QueueAdminTest;

TEST_F(RetryStuck, ItemThatMovedMeanwhileCountsAsFailedToUpdate) {
  seedQueueItem("taken", "stuck", kPhone, 20);
  seedQueueItem("still-stuck", "stuck", kPhone, 10);
  moveBeforeUpdate("canceled", "taken");  // another operator canceled it
  StatusOr<RetryStuckCounts> counts = admin().retryStuck("bulk");
  ASSERT_TRUE(counts.ok()) << counts.status();
  EXPECT_EQ(counts->totalStuckSeen, 2);
  EXPECT_EQ(counts->markedPendingRetry, 1);
  EXPECT_EQ(counts->failedToUpdate, 1);
  EXPECT_EQ(queueStatus("taken"), "canceled");
  EXPECT_EQ(messageStatus("m-taken"), "stuck");
  EXPECT_EQ(queueStatus("still-stuck"), "pending_retry");
  EXPECT_EQ(auditTrail(),
            (std::vector<std::string>{"still-stuck/retry_all_stuck", "NULL/retry_all_stuck"}));
}

// Each item's move commits with its own audit row; the bulk row that sums
// them up is written after, on its own.
TEST_F(RetryStuck, ItemsWhoseAuditRowIsRefusedStayStuck) {
  seedQueueItem("a", "stuck", kPhone, 20);
  seedQueueItem("b", "stuck", kPhone, 10);
  StatusOr<RetryStuckCounts> counts;
  {
    RefusedAuditRows refused("NEW.action = 'retry_all_stuck' AND NEW.queue_id IS NOT NULL");
    counts = admin().retryStuck("bulk");
  }
  ASSERT_TRUE(counts.ok()) << counts.status();
  EXPECT_EQ(counts->totalStuckSeen, 2);
  EXPECT_EQ(counts->markedPendingRetry, 0);
  EXPECT_EQ(counts->failedToUpdate, 2);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(queueStatus(id), "stuck") << id;
    EXPECT_EQ(messageStatus(std::string("m-") + id), "stuck") << id;
    EXPECT_EQ(column(id, "manual_retry_count"), "0") << id;
  }
  EXPECT_EQ(auditTrail(), std::vector<std::string>{"NULL/retry_all_stuck"});
}

}  // namespace
}  // namespace lw
