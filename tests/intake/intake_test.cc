// Intake against a real database: the rows queueOutbound writes and the
// order of its refusals.
#include "intake/intake.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/errors.h"
#include "gtest/gtest.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

// Intake with the stores and checks it uses, on the test database.
struct IntakeUnderTest : testing::Stores {
  // The base Stores is built first, so the pool and stores handed to Intake already exist. The
  // retry limit is read from cfg because c has been moved from by then. On destruction the order
  // reverses and intake goes before the stores it was given.
  explicit IntakeUnderTest(Config c)
      : Stores(std::move(c)),
        intake(cfg.maxRetries, *pool, queue, gate, carrier, mirror) {}
  Intake intake;
};

class QueueOutbound : public ::testing::Test {
 protected:
  // The reset must come before the consent insert, or it would wipe the one opted-in number the
  // tests send to.
  void SetUp() override {
    TestDatabase::get().reset();
    Config cfg = testing::testConfig();
    cfg.tmobileDailyCap = 0;
    intake = std::make_unique<IntakeUnderTest>(cfg);
    consent("+14155550100", "in", false);
  }
  // Status and lock are separate columns: a number can be 'out' or 'none' without being locked.
  // RefusalsInOrder relies on this, since a bypass gets past 'none' but not past the lock.
  static void consent(const std::string& phone, const std::string& status, bool locked) {
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status, manually_opted_out) "
        "VALUES (?, ?, ?)",
        {phone, status, locked});
  }
  // A table name cannot be a bound parameter, so it is joined into the text; pass literals.
  // COUNT(*) gives one row even for an empty table, so rows[0] exists.
  static int64_t count(const char* table) {
    return TestDatabase::get()
        .must(std::string("SELECT COUNT(*) AS n FROM ") + table)
        .rows[0]
        .i64("n");
  }
  std::unique_ptr<IntakeUnderTest> intake;
};

TEST_F(QueueOutbound, WritesBothRowsAsSpecifiedByTheRequest) {
  // An inbound message has the customer's number in phone_from, which is how 'Verizon' becomes the
  // last known carrier of the number the test sends to.
  TestDatabase::get().must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, carrier) VALUES "
      "('old', 'inbound', '+14155550100', '+15550000000', 'hi', 'Verizon')");
  // Each value drives a check below: category is a number but is stored as the text "7", source
  // overrides the request's own as requesting_app, and the blank carrier counts as none given.
  // There is no consent_finalize_source, so the request's source has to fill that column.
  Json metadata = {
      {"category", 7}, {"source", "portal"}, {"consent_finalize_status", "out"}, {"carrier", "  "}};
  StatusOr<Json> r = intake->intake.queueOutbound({.to = "+14155550100",
                                                   .body = "Привет",
                                                   .source = "consent_out",
                                                   .bypassOptIn = true,
                                                   .metadata = metadata});
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)["carrier"], "Verizon") << "falls back to the last known carrier";
  EXPECT_EQ((*r)["carrier_usage_kind"], "other_carrier");
  // Cyrillic letters are not in the GSM-7 alphabet, so this body needs UCS-2.
  EXPECT_EQ((*r)["encoding_type"], "UCS-2");
  // Joining on message_id also proves that the two rows are linked: without the message row the
  // result would be empty. Both tables have a status, so the message's is renamed.
  SqlResult rows = TestDatabase::get().must(
      "SELECT q.*, m.phone_from AS m_from, m.message_category, m.requesting_app, "
      "m.raw_payload, m.status AS m_status FROM sms_queue q JOIN sms_messages m "
      "ON m.id = q.message_id WHERE q.id = ?",
      {(*r)["queue_id"].get<std::string>()});
  ASSERT_EQ(rows.rows.size(), 1u);
  const SqlRow& row = rows.rows[0];
  EXPECT_EQ(row.str("status"), "queued");
  EXPECT_EQ(row.str("m_status"), "queued");
  EXPECT_EQ(row.i64("max_attempts"), 5);
  EXPECT_TRUE(row.boolean("bypass_opt_in"));
  EXPECT_EQ(row.i64("attempts"), 0);
  // NULL is ruled out apart from the value, so the column must really hold an empty string.
  EXPECT_FALSE(row.isNull("phone_from"));
  EXPECT_EQ(row.str("phone_from"), "");
  EXPECT_EQ(row.str("m_from"), "");
  EXPECT_EQ(row.str("message_category"), "7");
  EXPECT_EQ(row.str("requesting_app"), "portal");
  EXPECT_EQ(row.str("consent_finalize_status"), "out");
  EXPECT_EQ(row.str("consent_finalize_source"), "consent_out");
  // Parsed before comparing, so key order and spacing in the stored text don't matter. The blank
  // carrier is still there: the fallback leaves the metadata as it was sent.
  EXPECT_EQ(Json::parse(row.str("consent_finalize_metadata")), metadata);
  EXPECT_EQ(row.str("carrier"), "Verizon");
}

// Most cases break more than one rule or add a bypass, so the error returned shows which check
// comes first. The first has both a bad finalize status and a phone number in its body, and it is
// the status that is reported.
TEST_F(QueueOutbound, RefusalsInOrder) {
  consent("+14155550101", "out", /*locked=*/true);
  consent("+14155550102", "none", false);
  struct Case {
    const char* name;
    std::string to, body;
    bool bypass;
    Json metadata;
    ErrorKind wantKind;  // kNone: a plain error
    std::string wantText;
    // A running total, as the cases share one database without a reset: 0 after the first, 1 after
    // the content refusal, and still 1 after the two consent refusals, which record no event.
    int64_t wantValidationEvents;
  } cases[] = {
      {"upper-case finalize status beats bad content",
       "+14155550100",
       "Call 415-555-0123",
       false,
       {{"consent_finalize_status", "OUT"}},
       ErrorKind::kNone,
       "consent_finalize_status must be in, out, or none",
       0},
      {"content",
       "+14155550100",
       "Call 415-555-0123",
       false,
       {{"k", "v"}},
       ErrorKind::kInvalidContent,
       "*",
       1},
      {"lock beats bypass", "+14155550101", "Hi", true, nullptr, ErrorKind::kManualSmsOptOut, "*",
       1},
      {"not opted in", "+14155550102", "Hi", false, nullptr, ErrorKind::kNotOptedIn,
       "This number is not opted in to receive SMS messages. The user must enable SMS "
       "messaging in settings before messages can be sent.",
       1},
  };
  for (const Case& c : cases) {
    StatusOr<Json> r = intake->intake.queueOutbound({.to = c.to,
                                                     .body = c.body,
                                                     .source = "api",
                                                     .bypassOptIn = c.bypass,
                                                     .metadata = c.metadata});
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.wantKind != ErrorKind::kNone) {
      EXPECT_TRUE(isKind(r.status(), c.wantKind)) << c.name << ": " << r.status();
    }
    if (c.wantText != "*") EXPECT_EQ(errorText(r.status()), c.wantText) << c.name;
    EXPECT_EQ(count("sms_validation_events"), c.wantValidationEvents) << c.name;
  }
  // Checked before the bypass send at the end, which does queue a message.
  EXPECT_EQ(count("sms_messages"), 0);
  EXPECT_EQ(count("sms_queue"), 0);
  // The one event comes from the content case: its payload is that case's metadata. It names no
  // message or queue row because the refusal came before either was written.
  SqlResult ev = TestDatabase::get().must("SELECT * FROM sms_validation_events");
  ASSERT_EQ(ev.rows.size(), 1u);
  EXPECT_TRUE(ev.rows[0].isNull("message_id"));
  EXPECT_TRUE(ev.rows[0].isNull("queue_id"));
  EXPECT_EQ(ev.rows[0].str("validation_failure_type"), "embedded_phone_number");
  EXPECT_EQ(Json::parse(ev.rows[0].str("raw_payload")), (Json{{"k", "v"}}));

  // With bypass a number without consent is queued.
  EXPECT_TRUE(
      intake->intake
          .queueOutbound(
              {.to = "+14155550102", .body = "Hi", .source = "verification", .bypassOptIn = true})
          .ok());
}

// Intake decides in the transaction that inserts: a STOP being written for
// the number (its transaction holds the consent row) makes intake wait,
// and once the STOP commits intake sees it and queues nothing. A deferred
// change queued before a STOP keeps the consent it read, so the STOP,
// being newer, wins when the change is settled.
TEST_F(QueueOutbound, DecidesInTheTransactionThatInserts) {
  const std::string phone = "+14155550100";
  // A pool of its own gives the STOP a separate connection, so its open transaction can hold the
  // row lock against Intake's.
  std::unique_ptr<Pool> stopWriter = testing::testPool(testing::testConfig());
  StatusOr<PooledConn> stop = stopWriter->acquire();
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE((*stop)->begin().ok());
  ASSERT_TRUE((*stop)->exec("UPDATE sms_consent_numbers SET status = 'out', "
                            "manually_opted_out = TRUE, last_status_change_at = "
                            "UTC_TIMESTAMP(6) WHERE phone_e164 = ?",
                            {phone})
                  .ok());
  // Starts as an error of another kind, so the final check passes only if the thread stored its
  // own refusal here.
  StatusOr<Json> queued = absl::UnknownError("not run");
  std::thread send([&] {
    queued = intake->intake.queueOutbound(
        {.to = phone, .body = "Hi", .source = "api",
         .metadata = Json{{"consent_finalize_status", "in"}}});
  });
  // Intake's consent read waits for the STOP's row lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A thread that starts late does not fail the test: it then finds the STOP already committed and
  // must refuse all the same.
  EXPECT_EQ(count("sms_queue"), 0);
  ASSERT_TRUE((*stop)->commit().ok());
  // The thread writes queued, so it may be read only after the join.
  send.join();
  // The number was opted in when the test began, so this kind of refusal shows that intake read
  // the row as the STOP left it.
  EXPECT_TRUE(!queued.ok() && isKind(queued.status(), ErrorKind::kManualSmsOptOut))
      << queued.status();
  EXPECT_EQ(count("sms_queue"), 0);
}

TEST_F(QueueOutbound, AChangeRemembersTheConsentItWasQueuedAgainst) {
  StatusOr<Json> r = intake->intake.queueOutbound(
      {.to = "+14155550100", .body = "Hi", .source = "api",
       .metadata = Json{{"consent_finalize_status", "in"}}});
  ASSERT_TRUE(r.ok()) << r.status();
  // The database compares the two times itself, so no conversion or rounding in the client can
  // hide a difference. A NULL on either side would make same NULL, not true.
  SqlResult row = TestDatabase::get().must(
      "SELECT q.consent_basis_read, q.consent_basis_at = c.last_status_change_at AS same "
      "FROM sms_queue q JOIN sms_consent_numbers c ON c.phone_e164 = q.phone_to");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_TRUE(row.rows[0].boolean(0));
  EXPECT_TRUE(row.rows[0].boolean(1));
}

TEST_F(QueueOutbound, FailedQueueInsertLeavesNoMessageRow) {
  // consent_finalize_source only exists on the queue row and is too long
  // for its column, so the second insert fails.
  Json metadata = {{"consent_finalize_status", "in"},
                   {"consent_finalize_source", std::string(200, 's')}};
  StatusOr<Json> r = intake->intake.queueOutbound(
      {.to = "+14155550100", .body = "Hi", .source = "api", .metadata = metadata});
  ASSERT_FALSE(r.ok());
  // The message insert had succeeded by then, so a count of zero shows that it was rolled back
  // with the failed queue insert.
  EXPECT_EQ(count("sms_messages"), 0);
  EXPECT_EQ(count("sms_queue"), 0);
}

}  // namespace
}  // namespace lw
