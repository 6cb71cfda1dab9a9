/*
 * Checks how a consent change deferred on a queue item is settled once the item reaches a terminal
 * status. Most tests follow one path: seedItem writes the item and its message straight into the
 * database, finalize is called with a status, and the consent record, the audit rows in
 * sms_queue_actions and the consent_finalized_at stamp are then read back. These three must agree:
 * applied, skipped with a reason, or left untouched so that a later call can try again. Order
 * matters throughout, because a consent write made after seeding counts as newer than the item's
 * change and wins over it.
 */
#include "consent/consent_finalizer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "support/recording_http_server.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::lw::testing::RecordingHttpServer;
using ::lw::testing::TestDatabase;
using ::testing::HasSubstr;

// The metadata the consent API attaches to an opt-out confirmation.
Json optOutMetadata() {
  // The nested "audit_metadata" is there on purpose: finalizing stores this whole object as the
  // record's own audit metadata, so the ticket ends up one level deeper, at
  // audit_metadata.audit_metadata.ticket.
  return Json{{"consent_status", "out"},
              {"source", "support_portal"},
              {"user_ref", "u-7"},
              {"account_ref", "a-7"},
              {"tenant_ref", "t-7"},
              {"consent_text_version", "v3"},
              {"consent_text", "No more texts"},
              {"audit_metadata", {{"ticket", 42}}},
              {"consent_finalize_status", "out"},
              {"consent_finalize_source", "support_portal"},
              {"consent_finalize_behavior", "after_confirmation_terminal"}};
}

class FinalizeTest : public ::testing::Test {
 protected:
  // The database is emptied before the stores are built on it, and the configuration points their
  // ClickHouse mirror at the local recording server, so consentWrites can count what was sent.
  void SetUp() override {
    TestDatabase::get().reset();
    Config cfg = testing::testConfig();
    cfg.clickHouseBaseUrl = clickhouse_.url();
    f_ = std::make_unique<testing::Stores>(cfg);
  }

  // A queue item (with its message) for `phone`; `finalize` empty means no
  // pending change. `metadata` is stored as given.
  void seedItem(const std::string& id, const std::string& phone, const std::string& status,
                const std::string& finalize, const std::string& source,
                const std::string& metadata) {
    // Rows go in by plain SQL, past the stores, so seeding by itself writes no consent and mirrors
    // nothing. The message id is "m" plus the item id: item "q1" belongs to message "mq1".
    TestDatabase& db = TestDatabase::get();
    db.must(
        "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body) "
        "VALUES (?, ?, 'outbound', '', ?, 'bye')",
        {"m" + id, id, phone});
    // Empty arguments become NULL, which lets a case leave out the change, its source or its
    // metadata separately.
    db.must(
        "INSERT INTO sms_queue (id, message_id, phone_to, body, status, "
        "consent_finalize_status, consent_finalize_source, consent_finalize_metadata) "
        "VALUES (?, ?, ?, 'bye', ?, ?, ?, ?)",
        {id, "m" + id, phone, status, nullIfEmpty(finalize), nullIfEmpty(source),
         nullIfEmpty(metadata)});
  }

  // A number that was never written reads as status "none" from source "default"; the case without
  // a pending change relies on that.
  Json consent(const std::string& phone) { return *f_->consent.record(phone); }

  // Counts applied changes only. A skipped change is audited under the action
  // 'finalize_consent_skipped' and leaves this count at 0.
  int64_t auditRows(const std::string& id) {
    return TestDatabase::get()
        .must(
            "SELECT COUNT(*) FROM sms_queue_actions WHERE queue_id = ? AND action = "
            "'finalize_consent'",
            {id})
        .rows[0]
        .i64(0);
  }

  // Mirrored consent rows, once the mirror has sent what was queued.
  int consentWrites() {
    // Mirroring runs apart from the write, so reading the requests before the flush has finished
    // could give too low a count.
    EXPECT_TRUE(f_->mirror.flush(absl::Seconds(30)));
    int n = 0;
    for (const auto& r : clickhouse_.requests()) {
      // One request body may carry several rows, one per line. Counting lines rather than requests
      // keeps the result independent of how the rows were batched.
      for (absl::string_view line : absl::StrSplit(r.body, '\n', absl::SkipEmpty())) {
        if (absl::StrContains(line, "consent_updated")) ++n;
      }
    }
    return n;
  }

  // Declared before f_, so it is destroyed after it: the stores and their mirror are gone before
  // the server they send to.
  RecordingHttpServer clickhouse_;
  std::unique_ptr<testing::Stores> f_;
};

TEST(IsConsentFinalizingQueueStatus, Statuses) {
  // " Failed " and "DELIVERED" show that surrounding spaces and letter case are ignored.
  for (const char* s :
       {"delivered", "failed", "stuck", "canceled", "deleted", "expired", " Failed ", "DELIVERED"}) {
    EXPECT_TRUE(isConsentFinalizingQueueStatus(s)) << s;
  }
  // "sent" is not terminal, since a delivery result can still follow; an empty status does not
  // finalize either.
  for (const char* s : {"sent", "pending_retry", "queued", "sending", "blocked", ""}) {
    EXPECT_FALSE(isConsentFinalizingQueueStatus(s)) << s;
  }
}

TEST_F(FinalizeTest, OptOutWaitsForTheConfirmationThenApplies) {
  const std::string phone = "+14155550201";
  // Consent is set before the item is seeded. The other way round, this write would be the newer
  // one and the deferred opt-out would be skipped.
  ASSERT_TRUE(f_->consent.set({.phone = phone, .status = "in", .source = "api"}).ok());
  seedItem("q1", phone, "sent", "out", "support_portal", optOutMetadata().dump());

  // The last argument names an item to leave out of the search; empty leaves out none. Number and
  // target status must both match.
  EXPECT_TRUE(*f_->queue.hasPendingConsentChange(phone, "out", ""));
  EXPECT_FALSE(*f_->queue.hasPendingConsentChange(phone, "out", "q1"));  // its own item
  EXPECT_FALSE(*f_->queue.hasPendingConsentChange(phone, "in", ""));
  EXPECT_FALSE(*f_->queue.hasPendingConsentChange("+14155550299", "out", ""));

  // Non-terminal statuses change nothing.
  f_->finalizer.finalize("q1", "sent");
  f_->finalizer.finalize("q1", "pending_retry");
  EXPECT_EQ(consent(phone)["status"], "in");
  EXPECT_EQ(auditRows("q1"), 0);

  // The stamp is not set yet at this point, so the next check shows that a terminal row status
  // alone ends the pending state.
  TestDatabase::get().must("UPDATE sms_queue SET status = 'delivered' WHERE id = 'q1'");
  EXPECT_FALSE(*f_->queue.hasPendingConsentChange(phone, "out", ""));  // no longer in flight
  f_->finalizer.finalize("q1", "delivered");

  Json c = consent(phone);
  EXPECT_EQ(c["status"], "out");
  EXPECT_EQ(c["status_source"], "support_portal");
  EXPECT_EQ(c["user_ref"], "u-7");
  EXPECT_EQ(c["account_ref"], "a-7");
  EXPECT_EQ(c["tenant_ref"], "t-7");
  EXPECT_EQ(c["consent_text_version"], "v3");
  EXPECT_EQ(c["consent_text"], "No more texts");
  // queue_id and terminal_status are added beside the item's own metadata keys, not inside the
  // nested object.
  EXPECT_EQ(c["audit_metadata"]["queue_id"], "q1");
  EXPECT_EQ(c["audit_metadata"]["terminal_status"], "delivered");
  EXPECT_EQ(c["audit_metadata"]["audit_metadata"]["ticket"], 42);

  SqlResult audit = TestDatabase::get().must(
      "SELECT performed_by, reason, before_status, after_status, CAST(metadata AS CHAR) AS m "
      "FROM sms_queue_actions WHERE queue_id = 'q1'");
  ASSERT_EQ(audit.rows.size(), 1u);
  EXPECT_EQ(audit.rows[0].str("performed_by"), "lark-wire");
  EXPECT_EQ(audit.rows[0].str("reason"), "consent finalized after queue terminal state");
  EXPECT_TRUE(audit.rows[0].isNull("before_status"));
  EXPECT_EQ(audit.rows[0].str("after_status"), "delivered");
  EXPECT_THAT(audit.rows[0].str("m"), HasSubstr("\"terminal_status\""));
  EXPECT_FALSE(TestDatabase::get()
                   .must("SELECT consent_finalized_at FROM sms_queue WHERE id = 'q1'")
                   .rows[0]
                   .isNull(0));

  // A later terminal event for the same item does nothing.
  f_->finalizer.finalize("q1", "failed");
  EXPECT_EQ(auditRows("q1"), 1);
  EXPECT_EQ(consent(phone)["audit_metadata"]["terminal_status"], "delivered");
}

TEST_F(FinalizeTest, EdgeCasesOfTheItem) {
  // `terminal` is what finalize is told, while each row is seeded as "failed". The expected audit
  // value is therefore the argument, not the row's status.
  const struct {
    std::string name;
    std::string finalize, source, metadata, terminal;
    std::string wantStatus, wantSource;
    int64_t wantAudits;
  } cases[] = {
      {"no pending change", "", "", "", "delivered", "none", "default", 0},
      {"metadata not an object, default source", "out", "", "[1,2]", "canceled", "out",
       "sms_queue_finalizer", 1},
      {"metadata key overrides terminal_status", "none", "ops",
       R"({"terminal_status":"x","user_ref":"u"})", "stuck", "none", "ops", 1},
      {"status kept as given in audit", "in", "ops", "", " Failed ", "in", "ops", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives ids e1 to e4 and numbers ending in 0301 to 0304. The checks after the loop
    // name those numbers directly, so reordering the cases means changing them too.
    const std::string id = "e" + std::to_string(++n);
    const std::string phone = "+1415555030" + std::to_string(n);
    seedItem(id, phone, "failed", c.finalize, c.source, c.metadata);
    f_->finalizer.finalize(id, c.terminal);
    Json record = consent(phone);
    EXPECT_EQ(record["status"], c.wantStatus);
    EXPECT_EQ(record["status_source"], c.wantSource);
    EXPECT_EQ(auditRows(id), c.wantAudits);
    // Without an audit row the query below returns nothing, and rows[0] would not exist.
    if (c.wantAudits == 0) continue;
    EXPECT_EQ(TestDatabase::get()
                  .must("SELECT after_status FROM sms_queue_actions WHERE queue_id = ?", {id})
                  .rows[0]
                  .str(0),
              c.terminal);
    EXPECT_EQ(record["audit_metadata"]["queue_id"], id);
  }
  // The second case's metadata is the array [1,2], so the change is applied but there is no
  // user_ref to take from it.
  EXPECT_EQ(consent("+14155550302")["user_ref"], nullptr);
  // The third case ended as "stuck", yet its metadata already held terminal_status "x", and the
  // item's own key wins.
  EXPECT_EQ(consent("+14155550303")["audit_metadata"]["terminal_status"], "x");
  EXPECT_EQ(consent("+14155550303")["user_ref"], "u");
  EXPECT_TRUE(consent("+14155550304")["can_send_sms"]);
}

TEST_F(FinalizeTest, FailedConsentWriteLeavesTheChangePending) {
  const std::string phone = "+14155550401";
  // A user_ref longer than its column makes the consent write fail.
  seedItem("w1", phone, "failed", "out", "", Json{{"user_ref", std::string(200, 'u')}}.dump());
  std::vector<std::string> lines;
  {
    testing::LogCapture logs;
    f_->finalizer.finalize("w1", "failed");
    // Copied out while the capture is still alive, so the lines can be checked after its scope
    // ends.
    lines = logs.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("set finalized consent for queue w1: "));
  // Neither audit row nor stamp may exist after the failure; a stamp would make the retry below do
  // nothing.
  EXPECT_EQ(auditRows("w1"), 0);
  EXPECT_TRUE(TestDatabase::get()
                  .must("SELECT consent_finalized_at FROM sms_queue WHERE id = 'w1'")
                  .rows[0]
                  .isNull(0));

  // With a user_ref that fits the column, the same item can be finalized. The retry arrives with
  // another terminal status, "deleted", and still counts as the first success.
  TestDatabase::get().must(
      "UPDATE sms_queue SET consent_finalize_metadata = '{\"user_ref\":\"ok\"}' WHERE id = 'w1'");
  f_->finalizer.finalize("w1", "deleted");
  EXPECT_EQ(consent(phone)["status"], "out");
  EXPECT_EQ(consent(phone)["user_ref"], "ok");
  EXPECT_EQ(auditRows("w1"), 1);
}

// A consent write stored after the item was queued is newer than the
// change the item carries: the change is skipped, with an audit row that
// says why, and the later write stands. So a deferred "in" never lifts a
// STOP that came after it, and a deferred "out" never undoes a later START.
TEST_F(FinalizeTest, AConsentChangeStoredAfterTheItemWasQueuedWins) {
  // `later` has no phone in the table, because each case gets its own number inside the loop.
  const struct {
    std::string name;
    std::string deferred;  // the item's change
    ConsentWrite later;    // written after the item was queued
    std::string wantStatus;
    bool wantLocked;
  } cases[] = {
      {"STOP by SMS, deferred in",
       "in",
       {.status = "out",
        .source = "manual_sms_keyword",
        .manualOptOut = true,
        .optOutSource = "manual_sms_keyword",
        .lastKeyword = "STOP"},
       "out",
       true},
      {"Twilio 21610, deferred in",
       "in",
       {.status = "out",
        .source = "manual_sms_keyword",
        .manualOptOut = true,
        .optOutSource = "twilio_21610",
        .lastKeyword = "STOP"},
       "out",
       true},
      {"START by SMS, deferred out",
       "out",
       {.status = "in",
        .source = "manual_sms_keyword",
        .manualOptOut = false,
        .optInSource = "manual_sms_keyword"},
       "in",
       false},
      {"API write, deferred in", "in", {.status = "none", .source = "api"}, "none", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "late" + std::to_string(++n);
    const std::string phone = "+1415555060" + std::to_string(n);
    seedItem(id, phone, "sent", c.deferred, "crm", optOutMetadata().dump());
    ConsentWrite later = c.later;
    later.phone = phone;
    // Must come after seedItem: being stored later than the item is what makes this write win.
    ASSERT_TRUE(f_->consent.write(later).ok());

    f_->finalizer.finalize(id, "delivered");
    // The item is settled by the skip as well, so this call adds no second row and after_status
    // stays "delivered".
    f_->finalizer.finalize(id, "failed");  // settled: nothing more
    Json record = consent(phone);
    EXPECT_EQ(record["status"], c.wantStatus);
    EXPECT_EQ(record["status_source"], c.later.source);
    EXPECT_EQ(record["manually_opted_out"], c.wantLocked);
    EXPECT_EQ(auditRows(id), 0);
    SqlResult skipped = TestDatabase::get().must(
        "SELECT performed_by, reason, after_status, CAST(metadata AS CHAR) AS m "
        "FROM sms_queue_actions WHERE queue_id = ? AND action = 'finalize_consent_skipped'",
        {id});
    ASSERT_EQ(skipped.rows.size(), 1u);
    EXPECT_EQ(skipped.rows[0].str("performed_by"), "lark-wire");
    EXPECT_EQ(skipped.rows[0].str("reason"), "consent changed after the item was queued");
    EXPECT_EQ(skipped.rows[0].str("after_status"), "delivered");
    EXPECT_THAT(skipped.rows[0].str("m"), HasSubstr("\"consent_changed_at\""));
    // The test leaves the row at "sent", unlike the delivered item in the first test, so here it
    // is settling the change that ends the pending state.
    EXPECT_FALSE(*f_->queue.hasPendingConsentChange(phone, c.deferred, ""));
    EXPECT_FALSE(TestDatabase::get()
                     .must("SELECT consent_finalized_at FROM sms_queue WHERE id = ?", {id})
                     .rows[0]
                     .isNull(0));
  }
}

// The consent write, its audit row and the stamp commit together: when one
// of them cannot be written, none is, and the change stays pending.
TEST_F(FinalizeTest, NothingIsHalfWritten) {
  const std::string phone = "+14155550701";
  seedItem("t1", phone, "failed", "out", "crm", "");
  // Taking the audit table away makes the audit insert fail while the consent table stays
  // writable, so a consent change that survived would show up below.
  TestDatabase::get().must("RENAME TABLE sms_queue_actions TO sms_queue_actions_away");
  {
    testing::LogCapture logs;
    f_->finalizer.finalize("t1", "failed");
    ASSERT_EQ(logs.lines().size(), 1u);
    // The text differs from the one for a failed consent write ("set finalized consent for
    // queue"), which tells the two failures apart in the logs.
    EXPECT_THAT(logs.lines()[0], HasSubstr("finalize pending consent for queue t1: "));
  }
  // The table has to be back before the retry, which needs it for the audit row, and before
  // auditRows reads it.
  TestDatabase::get().must("RENAME TABLE sms_queue_actions_away TO sms_queue_actions");
  EXPECT_EQ(consent(phone)["status"], "none");
  EXPECT_FALSE(*f_->queue.hasPendingConsentChange(phone, "out", ""));  // "failed" has ended
  EXPECT_TRUE(TestDatabase::get()
                  .must("SELECT consent_finalized_at FROM sms_queue WHERE id = 't1'")
                  .rows[0]
                  .isNull(0));

  f_->finalizer.finalize("t1", "failed");
  EXPECT_EQ(consent(phone)["status"], "out");
  EXPECT_EQ(auditRows("t1"), 1);
}

TEST_F(FinalizeTest, ConcurrentTerminalEventsFinalizeOnce) {
  // Five items with six calls each make 30 calls, of which exactly five may take effect.
  constexpr int kItems = 5;
  constexpr int kThreads = 6;
  for (int i = 0; i < kItems; ++i) {
    seedItem("c" + std::to_string(i), "+1415555050" + std::to_string(i), "failed", "out", "api",
             optOutMetadata().dump());
  }
  for (int i = 0; i < kItems; ++i) {
    const std::string id = "c" + std::to_string(i);
    // Threads spin on this flag until all have been created, so their calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Even threads report "failed" and odd ones "delivered", three of each, so differing
        // terminal statuses compete for the same item.
        f_->finalizer.finalize(id, t % 2 == 0 ? "failed" : "delivered");
      });
    }
    go.store(true);
    // Joined before the rows are counted, and before `go` and `id`, which the threads hold by
    // reference, go out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(auditRows(id), 1) << id;
  }
  // The mirror must see one consent row per item as well: 5, not 30. Seeding sends none, so these
  // all come from finalize.
  EXPECT_EQ(consentWrites(), kItems);
}

}  // namespace
}  // namespace lw
