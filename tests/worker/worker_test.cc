// The worker against a real database and the fake Twilio.
#include "worker/worker.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/relayed_database.h"
#include "support/stores.h"
#include "support/worker_under_test.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::TestDatabase;
using testing::WorkerUnderTest;
using namespace std::chrono_literals;

struct Seed {
  std::string to = "+14155550100";
  std::string source = "api";
  std::string body = "Hello there";
  int64_t maxAttempts = 5;
  int64_t segments = 1;
  std::string carrier;
  std::string kind = "unknown_carrier";
  std::string sid;          // Twilio SID already on the message
  int64_t ageSeconds = 0;   // created this long ago
  int64_t dueInSeconds = 0; // next_attempt_at relative to now
  bool bypass = false;
  bool hardError = false;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    cfg = testing::testConfig();
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.retrySchedule = {absl::Seconds(10), absl::Seconds(20)};
    cfg.tmobileDailyCap = 0;
  }
  void TearDown() override {
    if (stack) stack->worker.stop();
  }
  Worker& makeWorker() {
    stack = std::make_unique<WorkerUnderTest>(cfg);
    return stack->worker;
  }

  static void optIn(const std::string& phone) {
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', "
        "'test') ON DUPLICATE KEY UPDATE status = 'in'",
        {phone});
  }

  // A queued item as intake leaves it; returns the queue id.
  static std::string seed(const Seed& s) {
    std::string id = newId(), qid = newId();
    TestDatabase& db = TestDatabase::get();
    db.must(
        "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
        "source, twilio_message_sid, estimated_segments, carrier, carrier_usage_kind, "
        "created_at, updated_at) VALUES (?, ?, 'outbound', '', ?, ?, 'queued', ?, ?, ?, ?, ?, "
        "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
        {id, qid, s.to, s.body, s.source, nullIfEmpty(s.sid), s.segments, nullIfEmpty(s.carrier),
         s.kind});
    db.must(
        "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
        "bypass_opt_in, max_attempts, estimated_segments, carrier, carrier_usage_kind, "
        "hard_error, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, '', ?, "
        "'queued', ?, ?, ?, ?, ?, ?, ?, DATE_ADD(UTC_TIMESTAMP(6), INTERVAL ? SECOND), "
        "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), UTC_TIMESTAMP(6))",
        {qid, id, s.to, s.body, s.source, s.bypass, s.maxAttempts, s.segments,
         nullIfEmpty(s.carrier), s.kind, s.hardError, s.dueInSeconds, s.ageSeconds});
    return qid;
  }

  static SqlRow queueRow(const std::string& qid) {
    SqlResult r = TestDatabase::get().must(
        "SELECT q.*, m.status AS m_status, m.twilio_message_sid AS m_sid, "
        "m.twilio_segments AS m_segments, m.carrier AS m_carrier, "
        "m.carrier_usage_kind AS m_kind, m.error_code AS m_error_code, "
        "m.error_message AS m_error_message, "
        "TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), q.next_attempt_at) AS due_in_us "
        "FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id WHERE q.id = ?",
        {qid});
    EXPECT_EQ(r.rows.size(), 1u);
    keepColumns(r);
    return r.rows.at(0);
  }

  static std::vector<SqlRow> usageEvents() {
    SqlResult r = TestDatabase::get().must("SELECT * FROM sms_tmobile_usage_events ORDER BY id");
    keepColumns(r);
    return r.rows;
  }

  // Rows look their columns up in the result's column list; keep it alive
  // for rows handed out alone.
  static void keepColumns(const SqlResult& r) {
    static auto* kept = new std::vector<std::shared_ptr<std::vector<std::string>>>;
    kept->push_back(r.columns);
  }

  // Waits until no item is queued, pending or sending, at most `limit`.
  static bool drained(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      SqlResult r = TestDatabase::get().must(
          "SELECT COUNT(*) AS n FROM sms_queue WHERE status IN ('queued','pending_retry',"
          "'sending')");
      if (r.rows[0].i64("n") == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Config cfg;
  FakeTwilio twilio;
  std::unique_ptr<WorkerUnderTest> stack;
};

TEST_F(WorkerTest, SuccessRecordsBothRowsUsageAndTheExactForm) {
  cfg.publicBaseUrl = "https://sms.example.com";
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({.body = "Hi & bye", .segments = 2, .kind = "known_tmobile"});
  twilio.script(FakeTwilio::Reply::created("SM100", "3", "carrier", " T Mobile USA "));

  ASSERT_TRUE(a.processOnce());
  ASSERT_EQ(twilio.count(), 1u);
  EXPECT_EQ(twilio.requests()[0].rawBody,
            "Body=Hi+%26+bye&From=%2B15550000000&StatusCallback=https%3A%2F%2Fsms.example.com"
            "%2Fwebhooks%2Ftwilio%2Fstatus&To=%2B14155550100");
  SqlRow row = queueRow(qid);
  EXPECT_EQ(row.str("status"), "sent");
  EXPECT_EQ(row.str("m_status"), "sent");
  EXPECT_EQ(row.str("m_sid"), "SM100");
  EXPECT_EQ(row.i64("attempts"), 1);
  EXPECT_EQ(row.i64("twilio_segments"), 3);
  EXPECT_EQ(row.i64("m_segments"), 3);
  EXPECT_EQ(row.str("carrier"), "T Mobile USA");
  EXPECT_EQ(row.str("m_kind"), "known_tmobile");
  EXPECT_TRUE(row.isNull("processing_at"));
  EXPECT_FALSE(row.isNull("sent_at"));
  std::vector<SqlRow> events = usageEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].str("event_type"), "sent");
  EXPECT_EQ(events[0].i64("segments"), 3);
  WorkerStatus st = a.status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_EQ(st.currentQueueId, "");
}

TEST_F(WorkerTest, SuccessWithoutSegmentsOrCarrierKeepsEstimateAndKind) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({.segments = 2, .carrier = "Sprint", .kind = "known_tmobile"});
  twilio.script(FakeTwilio::Reply::created("SM1", 0));
  ASSERT_TRUE(a.processOnce());
  SqlRow row = queueRow(qid);
  EXPECT_EQ(row.i64("twilio_segments"), 2);
  EXPECT_TRUE(row.isNull("carrier"));
  EXPECT_TRUE(row.isNull("m_carrier"));
  EXPECT_EQ(row.str("carrier_usage_kind"), "known_tmobile");
  std::vector<SqlRow> events = usageEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].i64("segments"), 2);
}

// Items are claimed in due order (next_attempt_at), not creation order:
// the claim reads them from an index in that order.
TEST_F(WorkerTest, ClaimsEarliestDueItemWithoutSid) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string newer = seed({.body = "newer", .ageSeconds = 40, .dueInSeconds = -10});
  std::string older = seed({.body = "older", .ageSeconds = 10, .dueInSeconds = -20});
  std::string withSid =
      seed({.body = "has sid", .sid = "SMold", .ageSeconds = 30, .dueInSeconds = -30});
  std::string future = seed({.body = "later", .ageSeconds = 40, .dueInSeconds = 60});

  ASSERT_TRUE(a.processOnce());
  ASSERT_TRUE(a.processOnce());
  EXPECT_FALSE(a.processOnce());
  std::vector<FakeTwilio::Request> got = twilio.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get("Body"), "older");
  EXPECT_EQ(got[1].get("Body"), "newer");
  EXPECT_EQ(queueRow(withSid).str("status"), "queued");
  EXPECT_EQ(queueRow(future).str("status"), "queued");
}

TEST_F(WorkerTest, RetryScheduleThenStuck) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({.maxAttempts = 3});
  twilio.setDefault(FakeTwilio::Reply::error(500, nullptr, nullptr));
  const int64_t wantDelay[] = {10, 20};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(a.processOnce()) << attempt;
    SqlRow row = queueRow(qid);
    EXPECT_EQ(row.i64("attempts"), attempt);
    EXPECT_EQ(row.str("last_error"), "Twilio send failed: HTTP 500");
    EXPECT_EQ(row.str("twilio_error_message"), "Twilio send failed: HTTP 500");
    EXPECT_TRUE(row.isNull("twilio_error_code"));
    EXPECT_FALSE(row.boolean("hard_error"));
    if (attempt < 3) {
      EXPECT_EQ(row.str("status"), "pending_retry");
      EXPECT_EQ(row.str("m_status"), "pending_retry");
      EXPECT_TRUE(row.isNull("stuck_reason"));
      int64_t dueIn = row.i64("due_in_us");
      EXPECT_GT(dueIn, (wantDelay[attempt - 1] - 2) * 1000000) << attempt;
      EXPECT_LE(dueIn, wantDelay[attempt - 1] * 1000000) << attempt;
      EXPECT_FALSE(a.processOnce()) << "not due yet";
      TestDatabase::get().must("UPDATE sms_queue SET next_attempt_at = UTC_TIMESTAMP(6) "
                               "WHERE id = ?", {qid});
    } else {
      EXPECT_EQ(row.str("status"), "stuck");
      EXPECT_EQ(row.str("stuck_reason"), "Twilio send failed: HTTP 500");
    }
  }
  EXPECT_FALSE(a.processOnce());
  EXPECT_EQ(twilio.count(), 3u);
}

TEST_F(WorkerTest, SendFailureOutcomes) {
  struct Case {
    const char* name;
    std::string source;
    FakeTwilio::Reply reply;
    std::string wantStatus;
    bool wantHard;
    std::string wantCode;
    size_t wantCapEvents;
  } cases[] = {
      {"cap code, api", "api", FakeTwilio::Reply::error(429, 30023, "Daily cap reached"), "stuck",
       true, "30023", 1},
      {"cap code, verification", "verification",
       FakeTwilio::Reply::error(429, "30023", "Daily cap reached"), "failed", true, "30023", 0},
      {"other hard code", "api", FakeTwilio::Reply::error(400, 21408, "Region"), "stuck", true,
       "21408", 0},
      {"retryable, verification", "Phone Verification", FakeTwilio::Reply::html502(), "failed",
       false, "", 0},
      {"body too long is never retried", "api",
       FakeTwilio::Reply::error(400, 21617, "The concatenated message body exceeds the 1600 "
                                "character limit"),
       "stuck", true, "21617", 0},
      // Twilio's code with blanks around it is still the unsubscribed
      // recipient: the STOP it stands for locks the number.
      {"blank-padded 21610 locks the number", "api",
       FakeTwilio::Reply::error(400, "21610 ", "Unsubscribed"), "stuck", true, "21610 ", 0},
  };
  for (const Case& c : cases) {
    TestDatabase::get().reset();
    Worker& a = makeWorker();
    optIn("+14155550100");
    std::string qid = seed({.source = c.source, .segments = 2});
    twilio.script(c.reply);
    ASSERT_TRUE(a.processOnce()) << c.name;
    SqlRow row = queueRow(qid);
    EXPECT_EQ(row.str("status"), c.wantStatus) << c.name;
    EXPECT_EQ(row.str("m_status"), c.wantStatus) << c.name;
    EXPECT_EQ(row.boolean("hard_error"), c.wantHard) << c.name;
    EXPECT_EQ(row.str("twilio_error_code"), c.wantCode) << c.name;
    EXPECT_EQ(row.str("m_error_code"), c.wantCode) << c.name;
    if (c.wantStatus == "failed") {
      EXPECT_TRUE(row.isNull("stuck_reason")) << c.name;
    }
    if (c.wantStatus == "stuck") {
      EXPECT_EQ(row.str("stuck_reason"), row.str("last_error"));
    }
    std::vector<SqlRow> events = usageEvents();
    ASSERT_EQ(events.size(), c.wantCapEvents) << c.name;
    if (c.wantCapEvents) {
      EXPECT_EQ(events[0].str("event_type"), "twilio_cap_error");
      EXPECT_EQ(events[0].i64("segments"), 2);
      EXPECT_EQ(events[0].str("twilio_error_code"), "30023");
    }
    SqlResult consent = TestDatabase::get().must(
        "SELECT status, manually_opted_out FROM sms_consent_numbers WHERE phone_e164 = ?",
        {std::string("+14155550100")});
    const bool unsubscribed = c.wantCode == "21610 ";
    EXPECT_EQ(consent.rows[0].str("status"), unsubscribed ? "out" : "in") << c.name;
    EXPECT_EQ(consent.rows[0].boolean("manually_opted_out"), unsubscribed) << c.name;
    // Counted once under its outcome and its code (a code with blanks is no
    // label value of its own), nothing left in flight.
    ServiceMetrics& metrics = stack->metrics;
    EXPECT_EQ(metrics.sends.labels({c.wantStatus}).value(), 1u) << c.name;
    EXPECT_EQ(metrics.sendErrors.labels({twilioCodeLabel(c.wantCode)}).value(), 1u) << c.name;
    EXPECT_EQ(metrics.sendsInFlight.value(), 0) << c.name;
  }
}

TEST_F(WorkerTest, Twilio21610LocksTheNumberAndBlocksLaterItems) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string first = seed({.ageSeconds = 2});
  std::string second = seed({.source = "verification", .ageSeconds = 1, .bypass = true});
  twilio.script(FakeTwilio::Reply::error(400, 21610, "Attempt to send to unsubscribed recipient"));

  ASSERT_TRUE(a.processOnce());
  SqlRow row = queueRow(first);
  EXPECT_EQ(row.str("status"), "stuck");
  EXPECT_TRUE(row.boolean("hard_error"));
  EXPECT_EQ(row.str("stuck_reason"), "Attempt to send to unsubscribed recipient");
  EXPECT_EQ(row.str("m_error_code"), "21610");
  SqlResult consent = TestDatabase::get().must(
      "SELECT status, manually_opted_out, opt_out_source, last_keyword FROM "
      "sms_consent_numbers WHERE phone_e164 = ?",
      {std::string("+14155550100")});
  ASSERT_EQ(consent.rows.size(), 1u);
  EXPECT_EQ(consent.rows[0].str("status"), "out");
  EXPECT_TRUE(consent.rows[0].boolean("manually_opted_out"));
  EXPECT_EQ(consent.rows[0].str("opt_out_source"), "twilio_21610");
  EXPECT_EQ(consent.rows[0].str("last_keyword"), "STOP");

  // The bypassing verification item is refused before any send, and failed.
  ASSERT_TRUE(a.processOnce());
  EXPECT_EQ(twilio.count(), 1u);
  SqlRow blocked = queueRow(second);
  EXPECT_EQ(blocked.str("status"), "failed");
  EXPECT_FALSE(blocked.boolean("hard_error"));
}

// A consent change waiting on an item: Twilio's callbacks settle it, and
// without a callback URL none will ever come, so the send itself does.
TEST_F(WorkerTest, PendingConsentChangeWithoutCallbackUrlSettlesWhenSent) {
  for (const std::string base : {"", "http://127.0.0.1:9"}) {
    SCOPED_TRACE("public base URL \"" + base + "\"");
    TestDatabase::get().reset();
    cfg.publicBaseUrl = base;
    Worker& w = makeWorker();
    optIn("+14155550100");
    const std::string qid = seed({});
    TestDatabase::get().must(
        "UPDATE sms_queue SET consent_finalize_status = 'out', consent_finalize_source = 'crm' "
        "WHERE id = ?",
        {qid});
    ASSERT_TRUE(w.processOnce());
    EXPECT_EQ(queueRow(qid).str("status"), "sent");
    EXPECT_EQ(twilio.requests().back().has("StatusCallback"), !base.empty());
    SqlResult consent = TestDatabase::get().must(
        "SELECT status, status_source FROM sms_consent_numbers WHERE phone_e164 = ?",
        {std::string("+14155550100")});
    SqlResult audit = TestDatabase::get().must(
        "SELECT action, after_status FROM sms_queue_actions WHERE queue_id = ?", {qid});
    if (base.empty()) {
      EXPECT_EQ(consent.rows.at(0).str("status"), "out");
      EXPECT_EQ(consent.rows.at(0).str("status_source"), "crm");
      ASSERT_EQ(audit.rows.size(), 1u);
      EXPECT_EQ(audit.rows[0].str("action"), "finalize_consent");
      EXPECT_EQ(audit.rows[0].str("after_status"), "sent");
      EXPECT_FALSE(queueRow(qid).isNull("consent_finalized_at"));
    } else {
      EXPECT_EQ(consent.rows.at(0).str("status"), "in");
      EXPECT_TRUE(audit.rows.empty());
      EXPECT_TRUE(queueRow(qid).isNull("consent_finalized_at"));
    }
  }
}

// Twilio may call back before the worker has written down the SID it was
// given. The callbacks are kept and applied, in order, once it is.
TEST_F(WorkerTest, CallbacksBeforeTheSidIsStoredAreAppliedWhenItIs) {
  cfg.publicBaseUrl = "http://127.0.0.1:9";
  Worker& w = makeWorker();
  optIn("+14155550100");
  const std::string qid = seed({});
  TestDatabase::get().must("UPDATE sms_queue SET consent_finalize_status = 'out' WHERE id = ?",
                           {qid});
  twilio.setSidPrefix("SMearly");
  twilio.holdReplies();
  std::thread sender([&] { EXPECT_TRUE(w.processOnce()); });
  ASSERT_TRUE(twilio.waitForRequests(1, std::chrono::seconds(10)));
  // Twilio has the message; its answer has not reached the worker.
  for (const char* status : {"sent", "delivered"}) {
    EXPECT_TRUE(stack->outcomes
                    .applyDeliveryStatus({.sid = "SMearly1",
                                          .status = status,
                                          .rawPayload = Json{{"MessageSid", "SMearly1"},
                                                             {"MessageStatus", status}}
                                                            .dump()})
                    .ok());
  }
  EXPECT_EQ(queueRow(qid).str("status"), "sending");
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT COUNT(*) FROM sms_delivery_events WHERE message_id IS NULL")
                .rows[0]
                .i64(0),
            2);
  twilio.releaseReplies();
  sender.join();

  SqlRow row = queueRow(qid);
  EXPECT_EQ(row.str("m_sid"), "SMearly1");
  EXPECT_EQ(row.str("status"), "delivered");
  EXPECT_EQ(row.str("m_status"), "delivered");
  EXPECT_FALSE(row.isNull("consent_finalized_at"));
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT COUNT(*) FROM sms_delivery_events WHERE message_id = ?",
                      {row.str("message_id")})
                .rows[0]
                .i64(0),
            2);
  SqlResult audit = TestDatabase::get().must(
      "SELECT after_status FROM sms_queue_actions WHERE queue_id = ? AND action = "
      "'finalize_consent'",
      {qid});
  ASSERT_EQ(audit.rows.size(), 1u);
  EXPECT_EQ(audit.rows[0].str(0), "delivered");
}

TEST_F(WorkerTest, PreSendRefusals) {
  struct Case {
    const char* name;
    Seed seed;
    bool optedIn;
    std::string wantStatus, wantReason;
  } cases[] = {
      {"not opted in, api", {.to = "+14155550111"}, false, "stuck",
       "This number is not opted in to receive SMS messages. The user must enable SMS "
       "messaging in settings before messages can be sent."},
      {"not opted in, verification", {.to = "+14155550112", .source = "verification"}, false,
       "failed",
       "This number is not opted in to receive SMS messages. The user must enable SMS "
       "messaging in settings before messages can be sent."},
      {"bypass passes consent", {.to = "+14155550113", .bypass = true}, false, "sent", ""},
      {"hard error set", {.to = "+14155550114", .hardError = true}, true, "stuck",
       "message has retry-blocking Twilio error"},
      {"embedded number", {.to = "+14155550115", .body = "Call 415-555-0199 now"}, true,
       "stuck", "This SMS cannot be sent because the approved campaign does not allow embedded "
       "phone numbers."},
  };
  Worker& a = makeWorker();
  for (const Case& c : cases) {
    if (c.optedIn) optIn(c.seed.to);
    std::string qid = seed(c.seed);
    size_t before = twilio.count();
    ASSERT_TRUE(a.processOnce()) << c.name;
    SqlRow row = queueRow(qid);
    EXPECT_EQ(row.str("status"), c.wantStatus) << c.name;
    if (c.wantStatus == "sent") continue;
    EXPECT_EQ(twilio.count(), before) << c.name;
    EXPECT_EQ(row.str("last_error"), c.wantReason) << c.name;
    EXPECT_FALSE(row.boolean("hard_error")) << c.name;
  }
}

// An attempt whose answer never came whole may have created the message:
// it stays "sending", is never posted again blindly, and Twilio's list
// decides once it is stale.
TEST_F(WorkerTest, UnknownOutcomesAreReconciledNotReposted) {
  struct Case {
    const char* name;
    FakeTwilio::Reply reply;
    bool holdPastTimeout;
  } cases[] = {
      {"time-out after the request was written", FakeTwilio::Reply::created(""), true},
      {"connection cut mid-answer", FakeTwilio::Reply::created("").cut(), false},
      {"2xx without a sid", FakeTwilio::Reply::created("").withoutSid(), false},
  };
  cfg.requestTimeout = absl::Milliseconds(300);
  for (const Case& c : cases) {
    TestDatabase::get().reset();
    FakeTwilio fake;
    cfg.twilioApiBaseUrl = fake.baseUrl();
    Worker& a = makeWorker();
    optIn("+14155550100");
    std::string qid = seed({});
    fake.script(c.reply);
    if (c.holdPastTimeout) fake.holdReplies();
    ASSERT_TRUE(a.processOnce()) << c.name;
    fake.releaseReplies();
    SqlRow row = queueRow(qid);
    EXPECT_EQ(row.str("status"), "sending") << c.name;
    EXPECT_FALSE(row.isNull("processing_at")) << c.name;
    EXPECT_FALSE(row.str("last_error").empty()) << c.name;
    EXPECT_FALSE(a.processOnce()) << c.name << ": nothing else is due";
    ASSERT_EQ(fake.acceptedCount(), 1u) << c.name;

    // Not yet stale: left alone, Twilio not asked.
    a.requeueStale();
    EXPECT_EQ(fake.lookupCount(), 0u) << c.name;
    TestDatabase::get().must(
        "UPDATE sms_queue SET processing_at = DATE_SUB(processing_at, INTERVAL 3 MINUTE) "
        "WHERE id = ?", {qid});
    a.requeueStale();
    EXPECT_EQ(fake.lookupCount(), 1u) << c.name;
    row = queueRow(qid);
    EXPECT_EQ(row.str("status"), "sent") << c.name;
    EXPECT_EQ(row.str("m_status"), "sent") << c.name;
    EXPECT_EQ(row.str("m_sid"), fake.created()[0].sid) << c.name;
    EXPECT_FALSE(a.processOnce()) << c.name;
    EXPECT_EQ(fake.count(), 1u) << c.name << ": posted once";
    ASSERT_EQ(usageEvents().size(), 1u) << c.name;
  }
}

// The connection to Twilio, kept from an earlier send, closes without a
// byte of answer after Twilio read the post: the post is not made again on
// a fresh connection behind the worker's back.
TEST_F(WorkerTest, AConnectionClosedWithoutAnswerIsNotPostedAgain) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string first = seed({.body = "first", .ageSeconds = 2});
  std::string second = seed({.body = "second", .ageSeconds = 1});
  ASSERT_TRUE(a.processOnce());
  twilio.script(FakeTwilio::Reply::created("").silentClose());
  ASSERT_TRUE(a.processOnce());
  EXPECT_EQ(twilio.count(), 2u);
  EXPECT_EQ(twilio.acceptedCount(), 2u);
  EXPECT_EQ(queueRow(second).str("status"), "sending") << "outcome unknown";
}

// Twilio's list holds no message of the attempt: the item is retried, once.
// Messages of the same number that are not the attempt's do not count: one
// from before the attempt's window, one from another sender, and one
// already recorded for another item. (One from our sender in the window
// with another body would: it may be the attempt's, rewritten, and then the
// item is parked rather than posted again; twilio/attempt_match.h.)
TEST_F(WorkerTest, UnknownOutcomeNotFoundIsSentAgainOnce) {
  cfg.requestTimeout = absl::Milliseconds(300);
  Worker& a = makeWorker();
  optIn("+14155550100");
  const std::string to = "+14155550100";
  std::string other = seed({.body = "Hello there", .sid = "SMother"});
  TestDatabase::get().must("UPDATE sms_queue SET status = 'sent' WHERE id = ?", {other});
  std::string qid = seed({.body = "Hello there"});
  // The send reaches Twilio, which fails it, but its answer comes too late.
  twilio.script(FakeTwilio::Reply::error(500, nullptr, nullptr));
  twilio.holdReplies();
  ASSERT_TRUE(a.processOnce());
  twilio.releaseReplies();
  ASSERT_EQ(queueRow(qid).str("status"), "sending");
  const absl::Time now = absl::Now();
  twilio.addCreated({.sid = "SMearlier", .to = to, .from = "+15550000000",
                     .body = "Hello there", .dateCreated = now - absl::Hours(1)});
  twilio.addCreated({.sid = "SMsender", .to = to, .from = "+15559999999",
                     .body = "Hello there", .dateCreated = now});
  twilio.addCreated({.sid = "SMother", .to = to, .from = "+15550000000",
                     .body = "Hello there", .dateCreated = now});

  TestDatabase::get().must(
      "UPDATE sms_queue SET processing_at = DATE_SUB(processing_at, INTERVAL 3 MINUTE) "
      "WHERE id = ?", {qid});
  a.requeueStale();
  SqlRow row = queueRow(qid);
  EXPECT_EQ(row.str("status"), "pending_retry");
  EXPECT_EQ(row.str("last_error"), "send attempt became stale");
  ASSERT_TRUE(a.processOnce());
  row = queueRow(qid);
  EXPECT_EQ(row.str("status"), "sent");
  EXPECT_EQ(row.i64("attempts"), 2);
  EXPECT_EQ(twilio.count(), 2u);
  EXPECT_EQ(twilio.acceptedCount(), 4u) << "three listed beforehand, one from the retry";
}

// An item a lost attempt left "sending" (a database node lost mid-check)
// is looked for in Twilio's list while this worker's send to the same
// number is posted and not yet recorded: that message, listed with no item
// holding its SID, is not taken for one that may be the item's (which
// would park it); the item waits for the next recovery, then goes out once.
TEST_F(WorkerTest, StaleItemWaitsWhileOurSendToItsNumberIsUnrecorded) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string stale = seed({.body = "never posted", .ageSeconds = 2});
  TestDatabase::get().must(
      "UPDATE sms_queue SET status = 'sending', attempts = 1, processing_at = "
      "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL 3 MINUTE) WHERE id = ?", {stale});
  std::string next = seed({.body = "posted", .ageSeconds = 1});
  twilio.holdReplies();
  std::thread sender([&] { EXPECT_TRUE(a.processOnce()); });
  ASSERT_TRUE(twilio.waitForRequests(1, std::chrono::seconds(10)));
  // Twilio holds "posted"; its answer has not reached the worker.
  a.requeueStale();
  EXPECT_EQ(queueRow(stale).str("status"), "sending");
  twilio.releaseReplies();
  sender.join();
  EXPECT_EQ(queueRow(next).str("status"), "sent");

  a.requeueStale();
  EXPECT_EQ(queueRow(stale).str("status"), "pending_retry");
  ASSERT_TRUE(a.processOnce());
  EXPECT_EQ(queueRow(stale).str("status"), "sent");
  EXPECT_EQ(twilio.count(), 2u) << "each posted once";
}

// Twilio cannot be asked: the item stays put, unsent, until it can.
TEST_F(WorkerTest, ReconcileWaitsWhileTwilioCannotBeAsked) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({});
  TestDatabase::get().must(
      "UPDATE sms_queue SET status = 'sending', attempts = 1, processing_at = "
      "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL 3 MINUTE) WHERE id = ?", {qid});
  twilio.setListAvailable(false);
  a.requeueStale();
  a.requeueStale();
  EXPECT_EQ(twilio.lookupCount(), 2u);
  EXPECT_EQ(queueRow(qid).str("status"), "sending");
  EXPECT_FALSE(a.processOnce());
  EXPECT_EQ(twilio.count(), 0u);

  twilio.setListAvailable(true);
  a.requeueStale();
  EXPECT_EQ(queueRow(qid).str("status"), "pending_retry");
  ASSERT_TRUE(a.processOnce());
  EXPECT_EQ(queueRow(qid).str("status"), "sent");
  EXPECT_EQ(twilio.count(), 1u);
}

// The pre-send check runs after the pacing wait: a STOP stored while the
// item waits for its slot stops the send.
TEST_F(WorkerTest, StopStoredDuringThePacingWaitStopsTheSend) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({});
  stack->pacer.setDuringWaitForTest([] {
    TestDatabase::get().must(
        "UPDATE sms_consent_numbers SET status = 'out', manually_opted_out = TRUE "
        "WHERE phone_e164 = ?", {std::string("+14155550100")});
  });
  ASSERT_TRUE(a.processOnce());
  EXPECT_EQ(twilio.count(), 0u);
  SqlRow row = queueRow(qid);
  EXPECT_EQ(row.str("status"), "stuck");
}

// The database goes away while a claimed item waits for its slot (a
// cluster node lost) and stays away past the pre-send check's own tries:
// no answer is no refusal, so the item is not parked; it is given back as
// it was once the database answers again, and then sent once.
TEST_F(WorkerTest, ItemCheckedWithoutADatabaseIsGivenBackOnceItAnswers) {
  testing::RelayedDatabase db = testing::relayedTestDatabase();
  cfg.databaseDsn = db.dsn;
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({});
  std::thread restorer;
  bool cut = false;
  stack->pacer.setDuringWaitForTest([&] {
    if (cut) return;
    cut = true;
    db.relay->cut();
    restorer = std::thread([&] {
      std::this_thread::sleep_for(4s);
      db.relay->restore();
    });
  });
  ASSERT_TRUE(a.processOnce());
  restorer.join();
  EXPECT_EQ(twilio.count(), 0u);
  SqlRow row = queueRow(qid);
  EXPECT_EQ(row.str("status"), "queued");
  EXPECT_EQ(row.i64("attempts"), 0);
  ASSERT_TRUE(a.processOnce());
  EXPECT_EQ(queueRow(qid).str("status"), "sent");
  EXPECT_EQ(twilio.count(), 1u);
}

TEST_F(WorkerTest, StaleRecoveryAtStartAndWhileRunning) {
  optIn("+14155550100");
  std::string stale = seed({.body = "stale"});
  std::string fresh = seed({.body = "fresh"});
  auto claimedAgo = [](const std::string& qid, int seconds) {
    TestDatabase::get().must(
        "UPDATE sms_queue SET status = 'sending', attempts = 1, processing_at = "
        "DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND) WHERE id = ?",
        {int64_t{seconds}, qid});
  };
  claimedAgo(stale, 180);
  claimedAgo(fresh, 60);

  Worker& a = makeWorker();
  a.requeueStale();
  SqlRow row = queueRow(stale);
  EXPECT_EQ(row.str("status"), "pending_retry");
  EXPECT_EQ(row.str("last_error"), "send attempt became stale");
  EXPECT_TRUE(row.isNull("processing_at"));
  EXPECT_EQ(row.i64("attempts"), 1);
  EXPECT_EQ(queueRow(fresh).str("status"), "sending");

  // While running, the same rule applies again once the item has aged.
  a.setStaleRecoveryIntervalForTest(absl::Milliseconds(100));
  a.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 5000ms));
  claimedAgo(fresh, 180);
  ASSERT_TRUE(drained(10000ms));
  EXPECT_EQ(queueRow(fresh).str("status"), "sent");
  EXPECT_EQ(queueRow(stale).str("status"), "sent");
}

TEST_F(WorkerTest, StopFinishesTheSendUnderWay) {
  Worker& a = makeWorker();
  optIn("+14155550100");
  std::string qid = seed({});
  seed({.body = "second"});
  // The first send's answer is held until the stop has been asked for.
  twilio.holdReplies();
  a.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 5000ms));
  a.requestStop();
  twilio.releaseReplies();
  a.stop();
  EXPECT_EQ(queueRow(qid).str("status"), "sent");
  EXPECT_EQ(twilio.count(), 1u) << "no new pass after the stop";
  WorkerStatus st = a.status();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_FALSE(st.running);
}

// An item claimed and waiting for its pacing slot when the stop comes is
// not posted: it goes back to the queue as it was, its attempt not counted.
TEST_F(WorkerTest, StopWhileAnItemWaitsForItsSlotPostsNothingMore) {
  cfg.globalMps = 1;
  cfg.globalSegmentMps = 1;
  Worker& a = makeWorker();
  optIn("+14155550100");
  seed({.body = "first", .ageSeconds = 2});
  std::string waiting = seed({.body = "second", .ageSeconds = 1});
  a.start();
  ASSERT_TRUE(twilio.waitForRequests(1, 5000ms));
  // The second is claimed and waits about a second for its slot.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (queueRow(waiting).str("status") != "sending" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(queueRow(waiting).str("status"), "sending");
  a.requestStop();
  a.stop();
  EXPECT_EQ(twilio.count(), 1u);
  SqlRow row = queueRow(waiting);
  EXPECT_EQ(row.str("status"), "queued");
  EXPECT_EQ(row.str("m_status"), "queued");
  EXPECT_EQ(row.i64("attempts"), 0);
  EXPECT_TRUE(row.isNull("processing_at"));
  EXPECT_TRUE(row.isNull("m_sid"));
}

TEST_F(WorkerTest, BacklogDrainsAtThePacedRateNotOnePerTick) {
  cfg.globalMps = 20;
  cfg.globalSegmentMps = 100;
  Worker& a = makeWorker();
  // Idle, the worker would look again only after an hour: the backlog can
  // drain only because a handled item starts the next pass at once.
  a.setTickForTest(std::chrono::hours(1));
  optIn("+14155550100");
  constexpr int kItems = 40;
  for (int i = 0; i < kItems; ++i) seed({.body = "m" + std::to_string(i), .ageSeconds = kItems - i});
  a.start();
  a.wake();
  ASSERT_TRUE(twilio.waitForRequests(kItems, 60000ms));
  ASSERT_TRUE(drained(30000ms));
  std::vector<FakeTwilio::Request> sent = twilio.requests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kItems));
  // Oldest first, and the pacing (20 a second) starts send i at least
  // i * 50 ms after the first. The fake sees each request a little after
  // its slot, by a delay the machine's load decides, so one gap alone can
  // look short when the request before it came late; measured from the
  // first send, one slot of slack covers that first request's delay.
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(sent[i].get("Body"), "m" + std::to_string(i));
    if (i < 2) continue;
    EXPECT_GE(sent[i].receivedAt - sent[0].receivedAt, (i - 1) * 50ms) << i;
  }
}

TEST_F(WorkerTest, WorkerStatusCounts) {
  Worker& a = makeWorker();
  for (const char* status : {"queued", "pending_retry", "sending", "processing", "stuck",
                             "failed", "blocked", "sent"}) {
    std::string qid = seed({});
    TestDatabase::get().must("UPDATE sms_queue SET status = ? WHERE id = ?",
                             {std::string(status), qid});
  }
  WorkerStatus st = a.status();
  EXPECT_EQ(st.queuedCount, 1);
  EXPECT_EQ(st.processingCount, 2);
  EXPECT_EQ(st.failedCount, 3);
  EXPECT_EQ(st.queueDepth, 3);
  EXPECT_EQ(st.stuckCount, 1);
  EXPECT_EQ(st.pendingRetryCount, 1);
}

}  // namespace
}  // namespace lw
