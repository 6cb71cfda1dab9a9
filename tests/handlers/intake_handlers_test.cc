// The send, verification, reply, test and validate endpoints through the
// HTTP front, against the real database.
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "gtest/gtest.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::TestDatabase;

// Compared whole with the error member, so rewording the endpoint's text fails three rows of the
// Answers table: opted out, test to opted out, and status none on a plain send.
constexpr char kNotOptedIn[] =
    "This number is not opted in to receive SMS messages. The user must enable SMS messaging in "
    "settings before messages can be sent.";
// Expected for a body that itself contains a phone number, whatever the recipient's consent.
constexpr char kEmbedded[] =
    "This SMS cannot be sent because the approved campaign does not allow embedded phone "
    "numbers.";

// Runs the endpoints against a freshly reset database. The app is not built in SetUp: a test first
// adjusts cfg and seeds consent rows, then calls makeApp, or builds an App itself when it needs
// hold of the pool.
class SendEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    cfg = testing::testConfig();
    cfg.tmobileDailyCap = 0;
  }
  // Hands cfg over as it stands at this moment, so a change such as a new cap has to come before
  // the call. The fixture owns the app, and a second call would destroy the first one and leave
  // the earlier reference dangling.
  App& makeApp() {
    app = testing::makeTestApp(cfg);
    return *app;
  }
  // Writes the consent row directly, past the consent endpoint. Nothing normalises the number
  // here, so it must already be in the E.164 form the lookups use. The locked flag is stored apart
  // from the status.
  static void consent(const std::string& phone, const std::string& status, bool locked = false) {
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status, manually_opted_out) "
        "VALUES (?, ?, ?)",
        {phone, status, locked});
  }
  // The table name is pasted into the statement, since a placeholder cannot stand for an
  // identifier; pass a literal. COUNT(*) without GROUP BY returns one row even for an empty table,
  // so rows[0] exists.
  static int64_t count(const char* table) {
    return TestDatabase::get()
        .must(std::string("SELECT COUNT(*) AS n FROM ") + table)
        .rows[0]
        .i64("n");
  }
  Config cfg;
  // Null until makeApp or the test itself fills it.
  std::unique_ptr<App> app;
};

// Sends a table of requests, in order, to one app and one database. Rows stored by accepted cases
// stay, so the position of a case matters to the running totals.
TEST_F(SendEndpoints, Answers) {
  consent("+14155550100", "in");
  consent("+14155550101", "out");
  consent("+14155550102", "none");
  // The lock is stronger than an ordinary status: verification gets through to a number with
  // status none, but not to this one, which answers manual_sms_opt_out.
  consent("+14155550103", "out", /*locked=*/true);
  // The record still says "in", so consent alone would let the send through. The 403 expected
  // below can come only from the opt-out waiting in the queue.
  consent("+14155550104", "in");
  // A pending deferred opt-out on +14155550104.
  TestDatabase::get().must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body) VALUES "
      "('pm', 'outbound', '', '+14155550104', 'bye')");
  // The queued status together with consent_finalize_status 'out' makes this an opt-out that has
  // not taken effect yet.
  TestDatabase::get().must(
      "INSERT INTO sms_queue (id, message_id, phone_to, body, status, consent_finalize_status) "
      "VALUES ('pq', 'pm', '+14155550104', 'bye', 'queued', 'out')");
  // In wantError, "*" accepts any text but still requires the member. An empty wantBlocked is a
  // check too: blocked_reason must then be absent, as in the 403 for a pending opt-out.
  struct Case {
    const char* name;
    std::string route, body;
    int wantStatus;
    std::string wantError;        // "" for a 202
    std::string wantBlocked;      // blocked_reason, when present
    // A running total for the whole test, not a count per case. The embedded number raises it to
    // 1, and the bad finalize status after it still expects 1 because it adds no event.
    int64_t wantValidationEvents;
  } cases[] = {
      {"bad json", "send", R"({"to":)", 400, "*", "", 0},
      {"unknown key", "send", R"({"to":"+14155550100","body":"Hi","bogus":1})", 400, "*", "", 0},
      {"blank body", "send", R"({"to":"+14155550100","body":"   "})", 400,
       "message body is required", "", 0},
      {"bad number", "send", R"({"to":"12","body":"Hi"})", 400,
       "phone number must be a valid E.164 or US number", "", 0},
      {"pending opt-out", "send", R"({"to":"+14155550104","body":"Hi"})", 403, "*", "", 0},
      {"pending opt-out, verification bypasses", "verification",
       R"({"to":"+14155550104","body":"Code 1234"})", 202, "", "", 0},
      {"opted out", "send", R"({"to":"+14155550101","body":"Hi"})", 403, kNotOptedIn,
       "not_opted_in", 0},
      {"test to opted out", "test", R"({"to":"+14155550101"})", 403, kNotOptedIn,
       "not_opted_in", 0},
      {"locked, verification", "verification", R"({"to":"+14155550103","body":"Code"})", 403,
       "*", "manual_sms_opt_out", 0},
      {"status none, verification", "verification", R"({"to":"+14155550102","body":"Code"})",
       202, "", "", 0},
      {"status none, send", "queue", R"({"to":"+14155550102","body":"Hi"})", 403, kNotOptedIn,
       "not_opted_in", 0},
      {"embedded number", "send", R"({"to":"+14155550100","body":"Call 415-555-0123"})", 400,
       kEmbedded, "", 1},
      {"bad finalize status", "reply",
       R"({"to":"+14155550100","body":"Hi","metadata":{"consent_finalize_status":"maybe"}})", 400,
       "consent_finalize_status must be in, out, or none", "", 1},
  };
  App& a = makeApp();
  for (const Case& c : cases) {
    // Taken afresh for each case because the table is not empty: the seeded 'pm' makes it 1, and
    // the two accepted verification messages bring it to 3.
    int64_t messagesBefore = count("sms_messages");
    HttpResponse w = callInternal(a, "POST", "/api/internal/messages/" + c.route, c.body);
    EXPECT_EQ(w.status, c.wantStatus) << c.name << ": " << w.body;
    Json got = bodyJson(w);
    if (c.wantStatus == 202) {
      EXPECT_EQ(got["message"]["status"], "queued") << c.name;
      EXPECT_EQ(count("sms_messages"), messagesBefore + 1) << c.name;
      // The event total is not compared for accepted cases, but as it accumulates, a stray event
      // from one would show at the next refused case.
      continue;
    }
    EXPECT_EQ(count("sms_messages"), messagesBefore) << c.name << ": nothing stored";
    // Ends the whole test, not just this case, when a refusal has no error member.
    ASSERT_TRUE(got.contains("error")) << c.name;
    if (c.wantError != "*") EXPECT_EQ(got["error"], c.wantError) << c.name;
    if (!c.wantBlocked.empty()) {
      EXPECT_EQ(got["blocked_reason"], c.wantBlocked) << c.name;
      EXPECT_TRUE(got["required_user_action"].is_string()) << c.name;
    } else {
      EXPECT_FALSE(got.contains("blocked_reason")) << c.name;
    }
    EXPECT_EQ(count("sms_validation_events"), c.wantValidationEvents) << c.name;
  }
}

// Follows one request into both of its rows, then checks the defaults with a second request. Where
// a top-level member and metadata disagree, the top-level one wins.
TEST_F(SendEndpoints, QueuedMessageRowsAndOverrides) {
  consent("+14155550123", "in");
  App& a = makeApp();
  HttpResponse w = callInternal(a, "POST", "/api/internal/messages/send",
                                R"({"to":"(415) 555-0123","body":" Hello ","source":"billing",)"
                                R"("user_ref":"u1","category":"alerts","max_attempts":3,)"
                                R"("metadata":{"user_ref":"u2","account_ref":"a9"}})");
  ASSERT_EQ(w.status, 202) << w.body;
  Json m = bodyJson(w)["message"];
  // The number was sent in national form and comes back as E.164, while the body keeps its outer
  // spaces.
  EXPECT_EQ(m["to"], "+14155550123");
  EXPECT_EQ(m["body"], " Hello ");
  EXPECT_EQ(m["source"], "billing");
  // Pins the size of the message object, so a member added to or dropped from the answer has to be
  // reflected here.
  EXPECT_EQ(m.size(), 12u);
  // Has no WHERE clause, so it must run before the second send. The single joined row also shows
  // that the queue row points at its message.
  SqlResult rows = TestDatabase::get().must(
      "SELECT q.max_attempts, q.source, q.body, m.raw_payload, m.requesting_app, "
      "m.requesting_user, m.message_category FROM sms_queue q JOIN sms_messages m "
      "ON m.id = q.message_id");
  ASSERT_EQ(rows.rows.size(), 1u);
  const SqlRow& r = rows.rows[0];
  EXPECT_EQ(r.i64("max_attempts"), 3);
  EXPECT_EQ(r.str("body"), " Hello ");
  EXPECT_EQ(r.str("requesting_app"), "billing");
  EXPECT_EQ(r.str("requesting_user"), "u1");
  EXPECT_EQ(r.str("message_category"), "alerts");
  // Parsed before comparing, so key order and spacing in the stored text do not matter. The
  // payload is the merged metadata: user_ref is u1 rather than u2, category is copied in from the
  // top level, and account_ref stays as given.
  Json raw = Json::parse(r.str("raw_payload"));
  EXPECT_EQ(raw, (Json{{"account_ref", "a9"}, {"category", "alerts"}, {"user_ref", "u1"}}));

  // Blank source falls back to the route's; missing max_attempts to maxRetries.
  w = callInternal(a, "POST", "/api/internal/messages/send",
                   R"({"to":"+14155550123","body":"Hi","source":"   "})");
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(bodyJson(w)["message"]["source"], "api");
  // Two queue rows exist by now, so the row is picked by the queue_id from the answer.
  SqlResult q = TestDatabase::get().must(
      "SELECT max_attempts FROM sms_queue WHERE id = ?",
      {bodyJson(w)["message"]["queue_id"].get<std::string>()});
  EXPECT_EQ(q.rows[0].i64("max_attempts"), cfg.maxRetries);
}

// The request supplies no body or source; the route fills in both.
TEST_F(SendEndpoints, TestMessageCarriesFixedTextAndMetadata) {
  consent("+14155550123", "in");
  App& a = makeApp();
  HttpResponse w = callInternal(a, "POST", "/api/internal/messages/test",
                                R"({"to":"4155550123","user_ref":"u7","metadata":{"x":1}})");
  ASSERT_EQ(w.status, 202) << w.body;
  SqlResult rows = TestDatabase::get().must(
      "SELECT m.body, m.source, m.requesting_app, m.raw_payload FROM sms_messages m");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].str("source"), "ferndesk_test");
  EXPECT_EQ(rows.rows[0].str("requesting_app"), "ferndesk_test");
  EXPECT_EQ(rows.rows[0].str("body"),
            "Brellix test message: SMS notifications are working for your account. No action "
            "is required. Reply HELP for help or STOP to opt out.");
  // Compares the whole object, so the caller's "x" must not reach the payload. References that
  // were not given are stored as empty strings, not left out.
  EXPECT_EQ(Json::parse(rows.rows[0].str("raw_payload")),
            (Json{{"account_ref", ""}, {"kind", "test_sms"}, {"tenant_ref", ""},
                  {"user_ref", "u7"}}));
}

TEST_F(SendEndpoints, CapRefusalWritesOnlyItsUsageEvent) {
  cfg.tmobileDailyCap = 1;
  consent("+14155550123", "in");
  App& a = makeApp();
  // Two segments to a T-Mobile number against a cap of one.
  std::string longBody(200, 'a');
  // 200 GSM-7 characters exceed the 160 of a single SMS and, at 153 per part, need two segments,
  // which is over the cap of 1. Sprint counts towards the T-Mobile cap.
  HttpResponse w = callInternal(
      a, "POST", "/api/internal/messages/send",
      R"({"to":"+14155550123","body":")" + longBody + R"(","metadata":{"carrier":"  Sprint "}})");
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(bodyJson(w)["error"], "T-Mobile daily segment cap would be exceeded");
  // The event below has to survive although the message was refused, so it cannot depend on the
  // message rows being committed.
  EXPECT_EQ(count("sms_messages"), 0);
  SqlResult events = TestDatabase::get().must("SELECT * FROM sms_tmobile_usage_events");
  ASSERT_EQ(events.rows.size(), 1u);
  EXPECT_EQ(events.rows[0].str("event_type"), "cap_blocked");
  // Stored without the spaces around it in the request.
  EXPECT_EQ(events.rows[0].str("carrier"), "Sprint");
  EXPECT_EQ(events.rows[0].i64("segments"), 2);
}

// A send reads each thing once: the pending opt-out, the consent record and
// (unless the request names a carrier) the last known carrier, then writes
// its two rows in one transaction. The pool holds one connection, whose
// count of executed statements tells a second lookup apart.
TEST_F(SendEndpoints, SendReadsEachThingOnce) {
  consent("+14155550100", "in");
  std::unique_ptr<Pool> owned = testing::testPool(cfg);
  ASSERT_NE(owned, nullptr);
  // Com_stmt_execute is counted per session. With a second connection, part of a send could run
  // where the counter is not being read.
  owned->setLimits({.maxIdle = 1, .maxOpen = 1});
  // Taken before the pointer is moved into the App. The pool object itself stays where it is, so
  // the reference holds as long as the App keeps the pool.
  Pool& pool = *owned;
  app = std::make_unique<App>(cfg, std::move(owned));
  // SHOW STATUS returns name and value, so column 1 is the count. A failed read is recorded as a
  // test failure and gives -1.
  auto executed = [&pool]() -> int64_t {
    StatusOr<SqlResult> r = pool.query("SHOW SESSION STATUS LIKE 'Com_stmt_execute'");
    EXPECT_TRUE(r.ok() && r->rows.size() == 1) << (r.ok() ? "" : errorText(r.status()));
    return r.ok() && r->rows.size() == 1 ? r->rows[0].i64(size_t{1}) : -1;
  };
  const struct {
    const char* name;
    std::string body;
    // Five is three lookups (pending opt-out, consent, carrier) plus two inserts. A carrier named
    // in the request saves its lookup and leaves four.
    int64_t wantStatements;
  } cases[] = {
      {"no carrier named", R"({"to":"+14155550100","body":"Hi"})", 5},
      {"carrier named", R"({"to":"+14155550100","body":"Hi","metadata":{"carrier":"Verizon"}})",
       4},
  };
  for (const auto& c : cases) {
    // With a first reading of 10, a send of five statements and the second reading bring the
    // counter to 16, and 16 - 10 - 1 = 5.
    const int64_t before = executed();
    HttpResponse w = callInternal(*app, "POST", "/api/internal/messages/send", c.body);
    ASSERT_EQ(w.status, 202) << c.name << ": " << w.body;
    // The second reading of the count is itself one statement.
    EXPECT_EQ(executed() - before - 1, c.wantStatements) << c.name;
  }
}

// Validation judges the body and stores nothing. An unusable or missing number does not make the
// answer invalid, and an empty object passes.
TEST_F(SendEndpoints, Validate) {
  struct Case {
    std::string body;
    int wantStatus;
    // Whether the answer contains "to". A number that cannot be normalised is left out of it,
    // still with status 200.
    bool wantTo;
    std::string wantType;
  } cases[] = {
      {R"({"body":"Call 415-555-0123"})", 400, false, "embedded_phone_number"},
      {R"({"body":"Hi","to":"bad"})", 200, false, ""},
      {R"({"body":"Hi","to":"(415) 555-0123"})", 200, true, ""},
      {R"({})", 200, false, ""},
  };
  App& a = makeApp();
  for (const Case& c : cases) {
    HttpResponse w = callInternal(a, "POST", "/api/internal/messages/validate", c.body);
    EXPECT_EQ(w.status, c.wantStatus) << c.body;
    Json got = bodyJson(w);
    EXPECT_EQ(got["valid"], c.wantStatus == 200) << c.body;
    EXPECT_EQ(got["links_allowed"], true);
    EXPECT_EQ(got["phone_numbers_allowed"], false);
    EXPECT_EQ(got.contains("to"), c.wantTo) << c.body;
    // Neither the request nor the reset database names a carrier for this number.
    if (c.wantTo) EXPECT_EQ(got["carrier_usage_kind"], "unknown_carrier");
    if (!c.wantType.empty()) EXPECT_EQ(got["validation_failure_type"], c.wantType);
  }
  // The same kind of body leaves an event when it goes through send, as Answers shows; here it
  // must not.
  EXPECT_EQ(count("sms_validation_events"), 0);
  EXPECT_EQ(callInternal(a, "POST", "/api/internal/messages/validate", "[").status, 400);
}

}  // namespace
}  // namespace lw
