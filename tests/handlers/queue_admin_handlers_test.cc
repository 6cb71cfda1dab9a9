// Queue administration against a real database.
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "handlers/seed.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::testing::HasSubstr;
using testing::bodyJson;
using testing::callInternal;
using testing::messageStatus;
using testing::queueStatus;
using testing::seedQueueItem;
using testing::TestDatabase;

// The 409 error text shared by cancel, retry and mark when the row's status moves between the
// handler's check and its update. It is compared whole, so a change of wording in the handler has
// to be made here too.
constexpr char kStatusChanged[] = "queue item status changed; reload and try again";

// One row of sms_queue_actions in a form the tests can compare with plain EXPECT_EQ. Nullable
// columns are turned into the text "NULL", which keeps a missing value distinct from an empty
// string.
struct AuditRow {
  std::string queueId;  // "NULL" for NULL
  std::string action;
  std::string performedBy;
  std::string reason;
  std::string before;
  std::string after;
  // Text that does not parse becomes a discarded value instead of throwing, so a bad column shows
  // up as a failed comparison in the test that looks at it.
  Json metadata;
};

// A column that really holds the text "NULL" looks the same as SQL NULL here, so tests should not
// store that word.
std::string orNull(const SqlRow& row, size_t i) { return row.isNull(i) ? "NULL" : row.str(i); }

// Reads the whole audit trail, oldest first. The order by id is what lets callers take back() as
// the row written by the latest request.
std::vector<AuditRow> auditRows() {
  SqlResult r = TestDatabase::get().must(
      "SELECT queue_id, action, performed_by, reason, before_status, after_status, "
      "CAST(metadata AS CHAR) FROM sms_queue_actions ORDER BY id");
  std::vector<AuditRow> out;
  for (const SqlRow& row : r.rows) {
    out.push_back({orNull(row, 0), row.str(1), row.str(2), orNull(row, 3), orNull(row, 4),
                   orNull(row, 5), Json::parse(row.str(6), nullptr, false)});
  }
  return out;
}

// Makes the number opted in whether or not it has a consent row. For an existing row only status
// changes: its source and a manual opt-out lock stay as they were.
void optIn(const std::string& phone) {
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', "
      "'test') ON DUPLICATE KEY UPDATE status = 'in'",
      {phone});
}

// The tests share one database, so each starts from a reset and must seed what it needs. The
// number opted in by SetUp is the one that retries of ordinary items rely on, since a retry is
// refused for a number without consent.
class QueueAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come before optIn, or it would wipe the consent row again.
    TestDatabase::get().reset();
    app_ = testing::makeTestApp();
    ASSERT_NE(app_, nullptr);
    optIn("+14155550100");
  }

  // Paths are given without the "/api/internal" prefix. An empty body and no headers are the
  // defaults, which is the case where the handlers fall back to their own actor and reason.
  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "", std::vector<Header> headers = {}) {
    return callInternal(*app_, method, "/api/internal" + path, body, std::move(headers));
  }

  // Reads one value of a queue row as text. The expression is pasted into the SQL, so it can be a
  // condition such as "next_attempt_at <= UTC_TIMESTAMP(6)", which yields "1" when true; pass
  // fixed text and bind values through id. "<no row>" tells a missing item from a NULL column.
  static std::string column(const std::string& id, const std::string& expr) {
    SqlResult r = TestDatabase::get().must(
        "SELECT " + expr + " FROM sms_queue WHERE id = ?", {id});
    return r.rows.empty() ? "<no row>" : orNull(r.rows[0], 0);
  }

  std::unique_ptr<App> app_;
};

TEST_F(QueueAdminTest, ListFiltersByStatusNewestFirst) {
  // The last number is an age: the larger it is, the older the item. Here stuck-old is 30, queued
  // 20 and stuck-new 10.
  seedQueueItem("stuck-old", "stuck", "+14155550100", 30);
  seedQueueItem("stuck-new", "stuck", "+14155550100", 10);
  seedQueueItem("queued", "queued", "+14155550100", 20);

  // The filter arrives as " stuck " with blanks around it and must still match, and a limit above
  // the maximum is accepted instead of refused.
  HttpResponse w = send("GET", "/queue?status=%20stuck%20&limit=5000");
  ASSERT_EQ(w.status, 200) << w.body;
  // Looks at the raw text because the parsed object would not show that items comes before worker.
  EXPECT_EQ(w.body.find("{\"items\":[{"), 0u);
  EXPECT_THAT(w.body, HasSubstr("\"worker\":{\"state\":"));
  Json body = bodyJson(w);
  ASSERT_EQ(body["items"].size(), 2u);
  EXPECT_EQ(body["items"][0]["id"], "stuck-new");
  EXPECT_EQ(body["items"][1]["id"], "stuck-old");

  // Without a status the list spans every seeded item, so a limit of 1 leaves the newest of the
  // three, stuck-new.
  Json limited = bodyJson(send("GET", "/queue?limit=1"));
  ASSERT_EQ(limited["items"].size(), 1u);
  EXPECT_EQ(limited["items"][0]["id"], "stuck-new");

  // An unknown status is not an error. With no match, items is JSON null and not an empty array,
  // which clients have to handle, while worker is still filled in.
  Json none = bodyJson(send("GET", "/queue?status=nonsense"));
  EXPECT_TRUE(none["items"].is_null());
  EXPECT_TRUE(none["worker"].is_object());
}

// 1100 rows are enough to pass the maximum of 1000. They come from MariaDB's sequence tables in
// two statements, with queue item qN pointing at message mN.
TEST_F(QueueAdminTest, ListLimitStopsAtOneThousand) {
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body) "
      "SELECT CONCAT('m', seq), 'outbound', '+15550000000', '+14155550100', 'x' "
      "FROM seq_1_to_1100");
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, body, status) "
      "SELECT CONCAT('q', seq), CONCAT('m', seq), '+14155550100', 'x', 'stuck' "
      "FROM seq_1_to_1100");
  // Asking for 5000 is cut to 1000, and leaving the limit out gives 200.
  EXPECT_EQ(bodyJson(send("GET", "/queue?status=stuck&limit=5000"))["items"].size(), 1000u);
  EXPECT_EQ(bodyJson(send("GET", "/queue"))["items"].size(), 200u);
}

TEST_F(QueueAdminTest, ShowRecord) {
  seedQueueItem("q-1", "stuck");
  TestDatabase::get().must(
      "UPDATE sms_queue SET twilio_segments = 3, last_error = 'boom', hard_error = 1 "
      "WHERE id = 'q-1'");
  HttpResponse w = send("GET", "/queue/q-1");
  ASSERT_EQ(w.status, 200) << w.body;
  Json item = bodyJson(w)["item"];
  // The exact field count makes the test fail when a field is added to or dropped from the answer,
  // even if no line below names it.
  EXPECT_EQ(item.size(), 37u) << item.dump();
  EXPECT_EQ(item["message_id"], "m-q-1");
  EXPECT_EQ(item["from"], "");
  EXPECT_EQ(item["last_error"], "boom");
  EXPECT_EQ(item["twilio_segments"], 3);
  EXPECT_EQ(item["hard_error"], true);
  EXPECT_EQ(item["manual_retry_count"], 0);
  // Before a cancel, the reason reads as an empty string while the time of the cancel is null:
  // missing text and missing times are shown differently.
  EXPECT_EQ(item["cancel_reason"], "");
  EXPECT_TRUE(item["sent_at"].is_null());
  EXPECT_TRUE(item["canceled_at"].is_null());
  EXPECT_TRUE(item["next_attempt_at"].is_string());
  // The bypass flag is kept out of what the endpoint shows.
  EXPECT_FALSE(item.contains("bypass_opt_in"));

  HttpResponse missing = send("GET", "/queue/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(bodyJson(missing), Json({{"error", "queue item not found"}}));
}

// Three outcomes by status: 200 for items that are waiting or have failed, 409 for those being
// sent at this moment, and 400 for those already finished. A cancel moves the queue row and its
// message together; a refusal leaves both untouched.
TEST_F(QueueAdminTest, CancelByStatus) {
  struct Case {
    const char* status;
    int want;
    const char* error;
  };
  const char* inFlight = "This message is already being sent and cannot be safely canceled.";
  const char* refused = "Only queued, pending retry, stuck, or failed queue items can be canceled.";
  const Case cases[] = {
      {"queued", 200, ""},         {"pending_retry", 200, ""}, {"stuck", 200, ""},
      {"failed", 200, ""},         {"sending", 409, inFlight}, {"processing", 409, inFlight},
      {"sent", 400, refused},      {"delivered", 400, refused}, {"canceled", 400, refused},
      {"deleted", 400, refused},   {"blocked", 400, refused},
  };
  for (const Case& c : cases) {
    // Each status gets an item of its own, so one case cannot change the row another one reads.
    std::string id = std::string("q-") + c.status;
    seedQueueItem(id, c.status);
    HttpResponse w = send("DELETE", "/queue/" + id);
    EXPECT_EQ(w.status, c.want) << c.status << ": " << w.body;
    if (c.want == 200) {
      EXPECT_EQ(bodyJson(w), Json({{"id", id}, {"status", "canceled"}}));
      EXPECT_EQ(queueStatus(id), "canceled");
      EXPECT_EQ(messageStatus("m-" + id), "canceled");
      EXPECT_NE(column(id, "canceled_at"), "NULL");
    } else {
      EXPECT_EQ(bodyJson(w), Json({{"error", c.error}})) << c.status;
      EXPECT_EQ(queueStatus(id), c.status);
      EXPECT_EQ(messageStatus("m-" + id), c.status);
    }
  }
  EXPECT_EQ(send("DELETE", "/queue/nope").status, 404);
  // One row each for queued, pending_retry, stuck and failed. The refused cancels and the unknown
  // id leave no trace in the trail.
  EXPECT_EQ(auditRows().size(), 4u);
}

// The actor is the first non-blank value among performed_by in the body, X-Lark-Wire-Actor,
// X-Actor and the fixed "ferndesk". Values are trimmed, so " lw-1 " is stored as "lw-1". Unlike a
// clear, a cancel ignores a body that is not JSON and uses the defaults.
TEST_F(QueueAdminTest, CancelActorAndReason) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string body;
    const char* actor;
    const char* reason;
  };
  const Case cases[] = {
      {"no body, no header", {}, "", "ferndesk", "manual queue cancellation"},
      {"X-Actor", {{"x-actor", "ops-1"}}, "", "ops-1", "manual queue cancellation"},
      {"lark-wire header first",
       {{"X-Actor", "ops-1"}, {"X-Lark-Wire-Actor", " lw-1 "}},
       "",
       "lw-1",
       "manual queue cancellation"},
      {"blank lark-wire header",
       {{"X-Lark-Wire-Actor", "  "}, {"X-Actor", "ops-1"}},
       "",
       "ops-1",
       "manual queue cancellation"},
      {"body wins",
       {{"X-Lark-Wire-Actor", "lw-1"}, {"X-Actor", "ops-1"}},
       R"({"reason":"duplicate","performed_by":"alice"})",
       "alice",
       "duplicate"},
      {"blank body values", {{"X-Actor", "ops-1"}}, R"({"reason":" ","performed_by":""})",
       "ops-1", "manual queue cancellation"},
      {"body not JSON", {}, "this is not json", "ferndesk", "manual queue cancellation"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "q-" + std::to_string(n++);
    seedQueueItem(id, "queued");
    HttpResponse w = send("DELETE", "/queue/" + id, c.body, c.headers);
    ASSERT_EQ(w.status, 200) << c.name << ": " << w.body;
    // The trail grows with every case, so the row to check is the last one.
    std::vector<AuditRow> audit = auditRows();
    ASSERT_FALSE(audit.empty());
    const AuditRow& row = audit.back();
    EXPECT_EQ(row.queueId, id) << c.name;
    EXPECT_EQ(row.action, "cancel") << c.name;
    EXPECT_EQ(row.performedBy, c.actor) << c.name;
    EXPECT_EQ(row.reason, c.reason) << c.name;
    EXPECT_EQ(row.before, "queued") << c.name;
    EXPECT_EQ(row.after, "canceled") << c.name;
    // With nothing to add, the metadata is an empty object and not null.
    EXPECT_EQ(row.metadata, Json::object()) << c.name;
    // The queue row keeps its own copy of actor, reason and action, which must agree with the
    // audit row.
    EXPECT_EQ(column(id, "last_manual_action_by"), c.actor) << c.name;
    EXPECT_EQ(column(id, "cancel_reason"), c.reason) << c.name;
    EXPECT_EQ(column(id, "last_manual_action"), "cancel") << c.name;
  }
}

// The item carries a consent change that waits for it to finish. Canceling the item counts as
// finishing, so the opt-out is written even though the message never went out.
TEST_F(QueueAdminTest, CancelAppliesADeferredOptOut) {
  seedQueueItem("confirm", "queued", "+14155550100");
  TestDatabase::get().must(
      "UPDATE sms_queue SET consent_finalize_status = 'out', consent_finalize_source = "
      "'crm', consent_finalize_metadata = '{\"user_ref\":\"u-7\"}' WHERE id = 'confirm'");
  ASSERT_EQ(send("DELETE", "/queue/confirm").status, 200);

  // SetUp left this number "in", so "out" can only come from the waiting change. The user_ref is
  // taken from the metadata JSON stored on the item.
  SqlResult consent = TestDatabase::get().must(
      "SELECT status, status_source, user_ref FROM sms_consent_numbers WHERE phone_e164 = "
      "'+14155550100'");
  ASSERT_EQ(consent.rows.size(), 1u);
  EXPECT_EQ(consent.rows[0].str(0), "out");
  EXPECT_EQ(consent.rows[0].str(1), "crm");
  EXPECT_EQ(consent.rows[0].str(2), "u-7");
  // Two audit rows are expected, one for the cancel and one for the consent change; their order is
  // left open.
  std::vector<std::string> actions;
  for (const AuditRow& row : auditRows()) actions.push_back(row.action + "/" + row.after);
  EXPECT_THAT(actions, ::testing::UnorderedElementsAre("cancel/canceled",
                                                      "finalize_consent/canceled"));
}

// The two actions differ in what they accept and what they reset. Retry also takes pending_retry
// items, clears last_error and counts itself; mark takes only stuck and failed ones and keeps both
// values. Both make the item due at once.
TEST_F(QueueAdminTest, RetryAndMarkByStatus) {
  struct Case {
    const char* path;    // "retry" or "mark-pending-retry"
    const char* status;
    int want;
  };
  const char* retryRefused = "Only stuck, failed, or pending retry messages can be manually retried.";
  const char* markRefused = "Only stuck or failed messages can be marked pending retry.";
  const Case cases[] = {
      {"retry", "stuck", 200},
      {"retry", "failed", 200},
      {"retry", "pending_retry", 200},
      {"retry", "queued", 400},
      {"retry", "sending", 400},
      {"retry", "sent", 400},
      {"retry", "canceled", 400},
      {"mark-pending-retry", "stuck", 200},
      {"mark-pending-retry", "failed", 200},
      {"mark-pending-retry", "pending_retry", 400},
      {"mark-pending-retry", "queued", 400},
      {"mark-pending-retry", "deleted", 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "q-" + std::to_string(n++);
    bool retry = std::string(c.path) == "retry";
    seedQueueItem(id, c.status);
    // Fills each field that the actions should clear, keep or raise with a value that shows the
    // difference, including a next attempt a whole day away.
    TestDatabase::get().must(
        "UPDATE sms_queue SET last_error = 'boom', stuck_reason = 'parked', attempts = 5, "
        "twilio_error_code = '30003', manual_retry_count = 2, "
        "next_attempt_at = UTC_TIMESTAMP(6) + INTERVAL 1 DAY WHERE id = ?",
        {id});
    TestDatabase::get().must(
        "UPDATE sms_messages SET twilio_message_sid = 'SM1', error_code = '30003', "
        "error_message = 'boom' WHERE id = ?",
        {"m-" + id});
    std::string label = std::string(c.path) + " " + c.status;
    HttpResponse w = send("POST", "/queue/" + id + "/" + c.path, "", {{"X-Actor", "ops-2"}});
    ASSERT_EQ(w.status, c.want) << label << ": " << w.body;
    // A refusal must leave the status alone; the field checks below apply to the accepted cases.
    if (c.want != 200) {
      EXPECT_EQ(bodyJson(w), Json({{"error", retry ? retryRefused : markRefused}})) << label;
      EXPECT_EQ(queueStatus(id), c.status) << label;
      continue;
    }
    EXPECT_EQ(bodyJson(w), Json({{"id", id}, {"status", "pending_retry"}}));
    Json item = bodyJson(send("GET", "/queue/" + id))["item"];
    EXPECT_EQ(item["status"], "pending_retry") << label;
    EXPECT_EQ(item["stuck_reason"], "") << label;
    // Retry empties the error and raises the count from 2 to 3, while mark leaves "boom" and 2 in
    // place.
    EXPECT_EQ(item["last_error"], retry ? "" : "boom") << label;
    EXPECT_EQ(item["manual_retry_count"], retry ? 3 : 2) << label;
    EXPECT_EQ(item["last_manual_action"], retry ? "retry" : "mark_pending_retry") << label;
    EXPECT_EQ(item["last_manual_action_by"], "ops-2") << label;
    // Neither action resets the attempt count or the Twilio error code on the queue row, although
    // the error on the message is cleared below.
    EXPECT_EQ(item["attempts"], 5) << label;
    EXPECT_EQ(item["twilio_error_code"], "30003") << label;
    // The attempt set a day ahead has been pulled back to now or earlier, so the item does not sit
    // out the old delay.
    EXPECT_EQ(column(id, "next_attempt_at <= UTC_TIMESTAMP(6)"), "1") << label;
    // The worker claims only messages without a Twilio SID.
    SqlResult message = TestDatabase::get().must(
        "SELECT status, twilio_message_sid, error_code, error_message FROM sms_messages "
        "WHERE id = ?",
        {"m-" + id});
    EXPECT_EQ(message.rows[0].str(0), "pending_retry") << label;
    EXPECT_TRUE(message.rows[0].isNull(1)) << label;
    EXPECT_TRUE(message.rows[0].isNull(2)) << label;
    EXPECT_TRUE(message.rows[0].isNull(3)) << label;
    std::vector<AuditRow> rows = auditRows();
    ASSERT_FALSE(rows.empty()) << label;
    const AuditRow& audit = rows.back();
    EXPECT_EQ(audit.queueId, id);
    EXPECT_EQ(audit.action, retry ? "retry" : "mark_pending_retry");
    EXPECT_EQ(audit.reason, retry ? "manual retry requested" : "manual pending retry");
    EXPECT_EQ(audit.before, c.status);
    EXPECT_EQ(audit.after, "pending_retry");
    EXPECT_EQ(audit.performedBy, "ops-2");
  }
  // An unknown id gives 404 for both actions, not the 400 for a wrong status.
  EXPECT_EQ(send("POST", "/queue/nope/retry").status, 404);
  EXPECT_EQ(send("POST", "/queue/nope/mark-pending-retry").status, 404);
}

// Retry refuses an item whose message must not be sent again and gives a skip_reason, leaving it
// stuck. Mark goes by the status alone, so the same hard error does not stop it.
TEST_F(QueueAdminTest, RetryAsksTheSafetyCheckAndMarkDoesNot) {
  seedQueueItem("hard", "stuck");
  seedQueueItem("hard-mark", "stuck");
  // There is no WHERE, so this hits both items seeded so far. The opted-out item is seeded
  // afterwards and is therefore refused for its consent, not for a hard error.
  TestDatabase::get().must("UPDATE sms_queue SET hard_error = 1");
  HttpResponse w = send("POST", "/queue/hard/retry");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(bodyJson(w), Json({{"error", "message has retry-blocking Twilio error"},
                               {"skip_reason", "hard_twilio_error"}}));
  EXPECT_EQ(queueStatus("hard"), "stuck");

  // This number has no consent row at all, which is treated as not opted in.
  seedQueueItem("opted-out", "stuck", "+14155550177");
  w = send("POST", "/queue/opted-out/retry");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(bodyJson(w)["skip_reason"], "not_opted_in");
  EXPECT_EQ(queueStatus("opted-out"), "stuck");

  EXPECT_EQ(send("POST", "/queue/hard-mark/mark-pending-retry").status, 200);
  EXPECT_EQ(queueStatus("hard-mark"), "pending_retry");
}

TEST_F(QueueAdminTest, RetryStuckCountsEachOutcome) {
  TestDatabase& db = TestDatabase::get();
  // The status says "in", but the manual opt-out flag is set and outranks it, so the item counts
  // as opted out.
  db.must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, manually_opted_out) "
      "VALUES ('+14155550111', 'in', 'test', 1)");
  seedQueueItem("ok", "stuck", "+14155550100", 60);
  seedQueueItem("hard", "stuck", "+14155550100", 50);
  seedQueueItem("never-opted-in", "stuck", "+14155550122", 40);
  seedQueueItem("locked", "stuck", "+14155550111", 30);
  // A phone number inside the body is what makes this item invalid content.
  seedQueueItem("phone-in-body", "stuck", "+14155550100", 20, "call me at 415-555-0199");
  seedQueueItem("not-stuck", "failed", "+14155550100", 10);
  db.must("UPDATE sms_queue SET hard_error = 1 WHERE id = 'hard'");

  HttpResponse w = send("POST", "/queue/retry-stuck", "", {{"X-Lark-Wire-Actor", "bulk"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // The outcomes add up to the items seen: 1 marked, 2 opted out (never-opted-in and locked), 1
  // invalid content and 1 hard error make 5. The failed item is not stuck and is not counted.
  Json want = {{"total_stuck_seen", 5},        {"marked_pending_retry", 1},
               {"skipped_opted_out", 2},       {"skipped_cap_limit", 0},
               {"skipped_policy_error", 0},    {"skipped_invalid_content", 1},
               {"skipped_hard_twilio_error", 1}, {"failed_to_update", 0}};
  EXPECT_EQ(bodyJson(w), want);
  EXPECT_EQ(queueStatus("ok"), "pending_retry");
  EXPECT_EQ(column("ok", "manual_retry_count"), "1");
  EXPECT_EQ(column("ok", "last_manual_action"), "retry_all_stuck");
  for (const char* id : {"hard", "never-opted-in", "locked", "phone-in-body"}) {
    EXPECT_EQ(queueStatus(id), "stuck") << id;
  }
  // The moved item gets a row of its own, followed by a summary row with no queue id whose
  // metadata repeats the response. Skipped items show up only in the counts.
  std::vector<AuditRow> audit = auditRows();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].queueId, "ok");
  EXPECT_EQ(audit[0].reason, "safe stuck item marked pending retry");
  EXPECT_EQ(audit[0].before, "stuck");
  EXPECT_EQ(audit[1].queueId, "NULL");
  EXPECT_EQ(audit[1].reason, "bulk retry stuck");
  EXPECT_EQ(audit[1].before, "NULL");
  EXPECT_EQ(audit[1].after, "NULL");
  EXPECT_EQ(audit[1].performedBy, "bulk");
  EXPECT_EQ(audit[1].metadata, want);
}

// A run that finds nothing still returns the eight counters, each 0, and still leaves its summary
// row, so the trail shows that someone asked.
TEST_F(QueueAdminTest, RetryStuckWithNothingStuckStillAudits) {
  seedQueueItem("queued", "queued");
  HttpResponse w = send("POST", "/queue/retry-stuck");
  ASSERT_EQ(w.status, 200);
  Json body = bodyJson(w);
  EXPECT_EQ(body.size(), 8u);
  for (const auto& [name, value] : body.items()) EXPECT_EQ(value, 0) << name;
  std::vector<AuditRow> audit = auditRows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "retry_all_stuck");
  EXPECT_EQ(audit[0].performedBy, "ferndesk");
  EXPECT_EQ(audit[0].metadata, body);
}

// One call handles at most 1000 items and takes the oldest first, so a larger backlog needs
// further calls.
TEST_F(QueueAdminTest, RetryStuckTakesTheThousandOldest) {
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body) "
      "SELECT CONCAT('m', seq), 'outbound', '+15550000000', '+14155550100', 'x' "
      "FROM seq_1_to_1500");
  // q1 is the oldest, q1500 the newest.
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, body, status, created_at) "
      "SELECT CONCAT('q', seq), CONCAT('m', seq), '+14155550100', 'x', 'stuck', "
      "UTC_TIMESTAMP(6) - INTERVAL (2000 - seq) SECOND FROM seq_1_to_1500");
  HttpResponse w = send("POST", "/queue/retry-stuck");
  ASSERT_EQ(w.status, 200) << w.body;
  Json body = bodyJson(w);
  EXPECT_EQ(body["total_stuck_seen"], 1000);
  EXPECT_EQ(body["marked_pending_retry"], 1000);
  // The cut falls between these two: q1000 was created 1000 seconds ago and q1001 999 seconds ago.
  // Of the 1500 items, 500 stay stuck.
  EXPECT_EQ(queueStatus("q1000"), "pending_retry");
  EXPECT_EQ(queueStatus("q1001"), "stuck");
  SqlResult stuck = db.must("SELECT COUNT(*) FROM sms_queue WHERE status = 'stuck'");
  EXPECT_EQ(stuck.rows[0].i64(0), 500);
}

// Clearing by id passes over an item that is being sent and an id that does not exist without
// failing the request; the count tells how many were really deleted.
TEST_F(QueueAdminTest, ClearListedItems) {
  seedQueueItem("sending", "sending");
  seedQueueItem("queued", "queued");
  seedQueueItem("deleted", "deleted");
  HttpResponse w = send("POST", "/queue/clear",
                        R"({"ids":["sending","queued","nope","deleted"],"reason":"cleanup"})",
                        {{"X-Actor", "ops-3"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // An item deleted before is deleted, counted and audited again.
  EXPECT_EQ(bodyJson(w), Json({{"deleted", 2}}));
  EXPECT_EQ(queueStatus("sending"), "sending");
  EXPECT_EQ(queueStatus("queued"), "deleted");
  // A clear marks just the queue row. The message keeps its status, unlike with a cancel.
  EXPECT_EQ(messageStatus("m-queued"), "queued");
  EXPECT_EQ(column("queued", "cancel_reason"), "cleanup");
  EXPECT_EQ(column("queued", "last_manual_action"), "delete");
  EXPECT_NE(column("queued", "deleted_at"), "NULL");
  std::vector<AuditRow> audit = auditRows();
  // One row per deleted item and none for the two ids passed over.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].queueId, "queued");
  EXPECT_EQ(audit[0].action, "delete");
  EXPECT_EQ(audit[0].performedBy, "ops-3");
  EXPECT_EQ(audit[0].reason, "cleanup");
  EXPECT_EQ(audit[0].before, "queued");
  EXPECT_EQ(audit[0].after, "deleted");
  EXPECT_EQ(audit[1].before, "deleted");
}

// Without ids the clear takes the finished items. An empty id list and terminal_only set to false
// mean the same as an empty object, so none of these bodies can reach waiting or active items.
TEST_F(QueueAdminTest, ClearFinishedItems) {
  for (const char* body : {"{}", R"({"terminal_only": false})", R"({"ids": []})"}) {
    // Each body needs the full set of items again, and the ids repeat from round to round.
    TestDatabase::get().reset();
    const char* statuses[] = {"canceled", "failed", "blocked", "sent", "delivered",
                              "stuck", "pending_retry", "queued", "sending"};
    for (const char* status : statuses) seedQueueItem(std::string("q-") + status, status);
    HttpResponse w = send("POST", "/queue/clear", body);
    ASSERT_EQ(w.status, 200) << body << ": " << w.body;
    EXPECT_EQ(bodyJson(w), Json({{"deleted", 5}})) << body;
    for (const char* status : statuses) {
      // A substring search in the word list. It works because none of the four surviving statuses
      // occurs inside it; check that again when adding a status.
      bool cleared = std::string("canceled failed blocked sent delivered").find(status) !=
                     std::string::npos;
      std::string id = std::string("q-") + status;
      EXPECT_EQ(queueStatus(id), cleared ? "deleted" : status) << body << " " << status;
      EXPECT_EQ(messageStatus("m-" + id), status);
    }
    // This form writes a single summary row with the count, not one row per item as a clear by id
    // does.
    std::vector<AuditRow> audit = auditRows();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "clear_terminal");
    EXPECT_EQ(audit[0].queueId, "NULL");
    EXPECT_EQ(audit[0].performedBy, "ferndesk");
    EXPECT_EQ(audit[0].reason, "manual queue clear");
    EXPECT_EQ(audit[0].before, "NULL");
    EXPECT_EQ(audit[0].after, "deleted");
    EXPECT_EQ(audit[0].metadata, Json({{"count", 5}}));
  }
}

// A clear settles the consent changes that wait on the items it takes, in
// the same transaction: it writes them, skips one that a later consent
// write overtook, and leaves an item whose change cannot be written where
// it is, naming it in the trail.
TEST_F(QueueAdminTest, ClearSettlesPendingConsentChanges) {
  TestDatabase& db = TestDatabase::get();
  seedQueueItem("apply", "sent", "+14155550201", 60);
  seedQueueItem("skip", "sent", "+14155550202", 60);
  seedQueueItem("keep", "failed", "+14155550203", 60);
  db.must(
      "UPDATE sms_queue SET consent_finalize_status = 'out', consent_finalize_source = 'crm' "
      "WHERE id IN ('apply', 'keep')");
  db.must("UPDATE sms_queue SET consent_finalize_status = 'in' WHERE id = 'skip'");
  // The 200-character user_ref is what makes this item's consent change impossible to write.
  db.must("UPDATE sms_queue SET consent_finalize_metadata = ? WHERE id = 'keep'",
          {Json{{"user_ref", std::string(200, 'u')}}.dump()});
  // The person texted STOP after "skip" was queued.
  db.must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, "
      "manually_opted_out) VALUES ('+14155550202', 'out', 'manual_sms_keyword', 1)");

  HttpResponse w = send("POST", "/queue/clear", "{}");
  ASSERT_EQ(w.status, 200) << w.body;
  // Three items are finished, but "keep" stays behind with its change still open, so the count is
  // 2.
  EXPECT_EQ(bodyJson(w), Json({{"deleted", 2}}));
  EXPECT_EQ(queueStatus("apply"), "deleted");
  EXPECT_EQ(queueStatus("skip"), "deleted");
  EXPECT_EQ(queueStatus("keep"), "failed");
  EXPECT_EQ(column("keep", "consent_finalized_at"), "NULL");

  SqlResult consent = db.must(
      "SELECT phone_e164, status, manually_opted_out FROM sms_consent_numbers "
      "ORDER BY phone_e164");
  std::vector<std::string> got;
  for (const SqlRow& row : consent.rows) {
    got.push_back(row.str(0) + " " + row.str(1) + (row.boolean(2) ? " locked" : ""));
  }
  // The first number comes from SetUp. The number of "keep" has no row because its change was not
  // written, and the later STOP on the second number stands.
  EXPECT_THAT(got, ::testing::ElementsAre("+14155550100 in", "+14155550201 out",
                                          "+14155550202 out locked"));
  std::vector<std::string> actions;
  for (const AuditRow& row : auditRows()) actions.push_back(row.queueId + "/" + row.action);
  // The order matters here: the consent rows come first and the summary closes the clear. The kept
  // item has no row and is named in the summary's metadata instead.
  EXPECT_THAT(actions,
              ::testing::ElementsAre("apply/finalize_consent", "skip/finalize_consent_skipped",
                                     "NULL/clear_terminal"));
  EXPECT_EQ(auditRows().back().metadata, Json({{"count", 2}, {"kept_pending_consent", {"keep"}}}));
}

// A retry's move and its audit row are one transaction: when the trail
// cannot be written the item stays as it was, and the 500 carries no
// database text.
TEST_F(QueueAdminTest, RetryMovesWithItsAuditRowOrNotAtAll) {
  seedQueueItem("stuck-1", "stuck");
  // With the audit table gone, writing the trail fails after the request has passed its checks,
  // which is the failure both requests must undo.
  TestDatabase::get().must("RENAME TABLE sms_queue_actions TO sms_queue_actions_away");
  HttpResponse w = send("POST", "/queue/stuck-1/retry");
  HttpResponse cancel = send("DELETE", "/queue/stuck-1");
  // The table has to be back before the last retry and auditRows() below, which both need it.
  TestDatabase::get().must("RENAME TABLE sms_queue_actions_away TO sms_queue_actions");
  for (const HttpResponse& r : {w, cancel}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(bodyJson(r), Json({{"error", "internal server error"}}));
  }
  EXPECT_EQ(queueStatus("stuck-1"), "stuck");
  EXPECT_EQ(messageStatus("m-stuck-1"), "stuck");
  EXPECT_EQ(column("stuck-1", "manual_retry_count"), "0");

  // The same retry now succeeds, so the missing table was what stopped it, and the failed tries
  // left no rows behind.
  EXPECT_EQ(send("POST", "/queue/stuck-1/retry").status, 200);
  EXPECT_EQ(auditRows().size(), 1u);
}

// A body that is empty, malformed, wrongly typed or has an unknown key is refused and not read as
// "{}". That matters because "{}" would clear the sent item seeded here; its survival shows that
// nothing ran.
TEST_F(QueueAdminTest, ClearRejectsBodiesThatDoNotDecode) {
  seedQueueItem("q-sent", "sent");
  for (const char* body : {"", "not json", R"({"ids":"q-sent"})", R"({"ids":[1]})",
                           R"({"unknown":1})", R"({"terminal_only":"yes"})"}) {
    HttpResponse w = send("POST", "/queue/clear", body);
    EXPECT_EQ(w.status, 400) << body << ": " << w.body;
    EXPECT_TRUE(bodyJson(w)["error"].is_string()) << body;
  }
  EXPECT_EQ(queueStatus("q-sent"), "sent");
  EXPECT_TRUE(auditRows().empty());
}

// The worker (or another operator) changes the row between the handler's
// status test and its update: the update must not land.
TEST_F(QueueAdminTest, StatusChangedBetweenTestAndUpdate) {
  // Each case names the status the handler sees and the one a rival writes just before the update.
  struct Case {
    const char* name;
    const char* seeded;
    const char* changedTo;
    const char* method;
    const char* path;  // %s is the id
    const char* body;
    int want;
  };
  const Case cases[] = {
      {"cancel", "queued", "sending", "DELETE", "/queue/%s", "", 409},
      {"retry", "pending_retry", "sending", "POST", "/queue/%s/retry", "", 409},
      {"mark", "stuck", "pending_retry", "POST", "/queue/%s/mark-pending-retry", "", 409},
      {"clear", "queued", "sending", "POST", "/queue/clear", R"({"ids":["%s"]})", 200},
  };
  for (const Case& c : cases) {
    std::string id = std::string("race-") + c.name;
    seedQueueItem(id, c.seeded);
    std::string changedTo = c.changedTo;
    int calls = 0;
    // The hook runs inside the request, right before the operator's update, and changes the queue
    // row alone. The call count proves that the request got as far as the update instead of being
    // refused earlier.
    app_->queueStoreForTest().setBeforeOperatorUpdateForTest([&](const std::string& queueId) {
      ++calls;
      TestDatabase::get().must("UPDATE sms_queue SET status = ? WHERE id = ?",
                               {changedTo, queueId});
    });
    // Puts the id into the path or the body, wherever the placeholder stands; text without one
    // passes through unchanged.
    auto fill = [&id](std::string text) {
      if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, id);
      return text;
    };
    HttpResponse w = send(c.method, fill(c.path), fill(c.body));
    // The hook refers to variables of this loop round, so it must be removed before they go out of
    // scope.
    app_->queueStoreForTest().setBeforeOperatorUpdateForTest(nullptr);
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(w.status, c.want) << c.name << ": " << w.body;
    if (c.want == 409) {
      EXPECT_EQ(bodyJson(w), Json({{"error", kStatusChanged}})) << c.name;
    } else {
      // A clear that loses the race is not an error: it answers 200 and does not count the item.
      EXPECT_EQ(bodyJson(w), Json({{"deleted", 0}})) << c.name;
    }
    // The rival's status survives, while the message still has its seeded status, which shows that
    // the lost update touched neither row.
    EXPECT_EQ(queueStatus(id), c.changedTo) << c.name;
    EXPECT_EQ(messageStatus("m-" + id), c.seeded) << c.name;
    EXPECT_EQ(column(id, "last_manual_action"), "NULL") << c.name;
  }
  // None of the four lost updates may leave an audit row, since nothing was changed by the
  // operator.
  EXPECT_TRUE(auditRows().empty());
}

}  // namespace
}  // namespace lw
