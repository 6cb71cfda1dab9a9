// The delivery status callback against a real database. Requests are signed
// by Twilio's helper library.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/relayed_database.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"
#include "handlers/webhook_fixture.h"

namespace lw {
namespace {

using testing::count;
using testing::one;
using testing::Row;
using testing::TestDatabase;

// Tests append a query string to this path where they need one; the signed helpers and the
// hand-built unsigned posts both start from it.
constexpr char kStatusPath[] = "/webhooks/twilio/status";

// Seeds are written with designated initializers that name only what a
// test cares about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct Seed {
  // Both row ids and twilio_message_sid derive from this, so two seeds in one test need different
  // sids.
  std::string sid;
  // Written to the message row as well as the queue row. A test that needs the two to differ has
  // to update one of them after seeding.
  std::string queueStatus = "sent";
  std::string source = "api";
  std::string phone = "+15550100001";
  // Matters for the cap usage event, which records the larger of this and the segment count Twilio
  // reports.
  int64_t estimatedSegments = 1;
  std::string finalizeStatus;  // pending consent change, "" for none
};

// A message with its queue row, as the worker leaves them after a send.
// Message id "m-<sid>", queue id "q-<sid>".
void seed(const Seed& s) {
  TestDatabase& db = TestDatabase::get();
  // 'Old Carrier', 'other_carrier', 1 and 'old' are marker values. They let a test tell a column
  // that was left alone from one that was cleared or rewritten.
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "source, twilio_message_sid, estimated_segments, carrier, carrier_usage_kind, "
      "twilio_segments, error_code) VALUES (?, ?, 'outbound', '+15550000000', ?, 'hi', ?, ?, ?, "
      "?, 'Old Carrier', 'other_carrier', 1, 'old')",
      {"m-" + s.sid, "q-" + s.sid, s.phone, s.queueStatus, s.source, s.sid,
       s.estimatedSegments});
  // processing_at is filled so that its clearing can be seen. The finalize source is set together
  // with the finalize status, and it is 'api_optout' even when the pending change is an opt-in.
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, body, status, source, "
      "estimated_segments, carrier, carrier_usage_kind, twilio_segments, processing_at, "
      "twilio_error_code, consent_finalize_status, consent_finalize_source) VALUES (?, ?, ?, "
      "'hi', ?, ?, ?, 'Old Carrier', 'other_carrier', 1, UTC_TIMESTAMP(6), 'old', ?, ?)",
      {"q-" + s.sid, "m-" + s.sid, s.phone, s.queueStatus, s.source, s.estimatedSegments,
       nullIfEmpty(s.finalizeStatus),
       s.finalizeStatus.empty() ? SqlParam(SqlNull{}) : SqlParam(std::string("api_optout"))});
}

// Looks up by the seeded id, not by Twilio's sid, so the lookup stays unambiguous when several
// messages carry the same sid.
Row queueRow(const std::string& sid) {
  return one("SELECT * FROM sms_queue WHERE id = ?", {"q-" + sid});
}
Row messageRow(const std::string& sid) {
  return one("SELECT * FROM sms_messages WHERE id = ?", {"m-" + sid});
}

using StatusWebhookTest = testing::WebhookTest;

// Seeds one item per case, posts all the callbacks as one batch, then compares both rows with the
// table. The queue row gets a coarser status than the message row: undelivered becomes failed on
// the queue, and queued, accepted or scheduled become sent, while the message keeps Twilio's own
// word.
TEST_F(StatusWebhookTest, MapsTwilioStatusesOntoBothRows) {
  struct Case {
    std::string sid;
    QueryPairs extra;         // besides MessageSid
    std::string queueStatus;  // expected
    std::string messageStatus;
    // Set for the exact word "delivered". SMcap's "Delivered" still closes the queue row as
    // delivered, but the message keeps the capital and gets no delivery time.
    bool deliveredAt;
    // Comes from the trimmed ErrorMessage if there is one. Without it, 30002 gives
    // account_suspended, while "30002 " with a trailing blank is still a hard error but gets the
    // general text.
    std::string stuckReason;  // "" = NULL
    bool hard;
  };
  // A hard error code outranks the status word on the queue row: SMhard reports "sent" with 30002,
  // so the queue row ends stuck while the message says sent. A blank MessageStatus falls back to
  // SmsStatus, as SMblank shows.
  std::vector<Case> cases = {
      {"SMdel", {{"MessageStatus", "delivered"}}, "delivered", "delivered", true, "", false},
      {"SMfail", {{"MessageStatus", "failed"}}, "failed", "failed", false, "", false},
      {"SMundel",
       {{"MessageStatus", "undelivered"},
        {"ErrorCode", "30003"},
        {"ErrorMessage", "Unreachable handset"}},
       "failed",
       "undelivered",
       false,
       "",
       false},
      {"SMqueued", {{"MessageStatus", "queued"}}, "sent", "queued", false, "", false},
      {"SMsending", {{"MessageStatus", "sending"}}, "sent", "sending", false, "", false},
      {"SMsent", {{"MessageStatus", " sent "}}, "sent", "sent", false, "", false},
      {"SMaccepted", {{"MessageStatus", "accepted"}}, "sent", "accepted", false, "", false},
      {"SMsched", {{"MessageStatus", "scheduled"}}, "sent", "scheduled", false, "", false},
      // A word outside the status order moves neither row.
      {"SMread", {{"MessageStatus", "read"}}, "sending", "sending", false, "", false},
      {"SMsms", {{"SmsStatus", "delivered"}}, "delivered", "delivered", true, "", false},
      {"SMblank",
       {{"MessageStatus", "  "}, {"SmsStatus", "failed"}},
       "failed",
       "failed",
       false,
       "",
       false},
      {"SMcap", {{"MessageStatus", "Delivered"}}, "delivered", "Delivered", false, "", false},
      {"SMhard",
       {{"MessageStatus", "sent"}, {"ErrorCode", "30002"}},
       "stuck",
       "sent",
       false,
       "account_suspended",
       true},
      {"SMhardmsg",
       {{"MessageStatus", "failed"},
        {"ErrorCode", "63013"},
        {"ErrorMessage", " Policy violation "}},
       "stuck",
       "failed",
       false,
       "Policy violation",
       true},
      {"SMhardsp",
       {{"MessageStatus", "failed"}, {"ErrorCode", "30002 "}},
       "stuck",
       "failed",
       false,
       "retry-blocking Twilio error",
       true},
  };
  std::vector<QueryPairs> forms;
  for (const Case& c : cases) {
    // Starting from "sending" leaves room for each known status word in the table to move the
    // rows, including queued and accepted.
    seed({.sid = c.sid, .queueStatus = "sending"});
    QueryPairs form = {{"MessageSid", c.sid}};
    form.insert(form.end(), c.extra.begin(), c.extra.end());
    forms.push_back(form);
  }
  // Responses are matched to cases by index below, so forms must be built in the same order as the
  // cases.
  std::vector<HttpResponse> responses = testing::postSignedForms(*app_, kStatusPath, forms);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(responses[i].status, 200);
    EXPECT_EQ(responses[i].body, "{\"status\":\"ok\"}\n");
    Row q = queueRow(c.sid);
    // SMread is the one case whose status word is not recognised. Its rows must keep the seeded
    // values, including processing_at and the old error code.
    const bool moved = c.sid != "SMread";
    EXPECT_EQ(q.str("status"), c.queueStatus);
    EXPECT_EQ(q.isNull("processing_at"), moved);
    EXPECT_EQ(q.str("stuck_reason"), c.stuckReason);
    EXPECT_EQ(q.boolean("hard_error"), c.hard);
    Row m = messageRow(c.sid);
    EXPECT_EQ(m.str("status"), c.messageStatus);
    EXPECT_EQ(!m.isNull("delivered_at"), c.deliveredAt);
    // A callback without an error clears the earlier one on both rows.
    std::string code = moved ? "" : "old";
    // The code is expected exactly as sent. For SMhardsp that is "30002 " with its trailing blank,
    // even though the code was recognised as a hard error.
    for (const auto& [k, v] : c.extra) {
      if (k == "ErrorCode") code = v;
    }
    EXPECT_EQ(m.str("error_code"), code);
    // A cleared code must be NULL, not an empty string; str() alone cannot tell the two apart.
    EXPECT_EQ(m.isNull("error_code"), code.empty());
    EXPECT_EQ(q.str("twilio_error_code"), code);
  }
  // The same ErrorMessage is stored under different column names on the two rows.
  Row undelivered = queueRow("SMundel");
  EXPECT_EQ(undelivered.str("twilio_error_message"), "Unreachable handset");
  EXPECT_EQ(messageRow("SMundel").str("error_message"), "Unreachable handset");
  // Each callback leaves one event, SMread's included. The exact total works because the fixture
  // resets the database before the test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_delivery_events"),
            static_cast<int64_t>(cases.size()));
}

TEST_F(StatusWebhookTest, UnknownSidStillRecordsTheEvent) {
  // MessageSid is in both the query and the form, and the form's value must win. Extra is in the
  // query alone and must still reach the stored payload.
  HttpResponse resp = testing::postSignedForm(
      *app_, std::string(kStatusPath) + "?Extra=q&MessageSid=query",
      {{"MessageSid", "SMnobody"}, {"MessageStatus", " delivered "}, {"ErrorCode", ""},
       {"AccountSid", "AC1"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"status\":\"ok\"}\n");
  // one() throws unless exactly one row matches, so this also proves that the event was stored
  // under the form's sid and not under "query".
  Row e = one("SELECT * FROM sms_delivery_events WHERE twilio_message_sid = ?", {std::string("SMnobody")});
  EXPECT_TRUE(e.isNull("message_id"));
  // The status column holds the trimmed word, while raw_payload below keeps the blanks around it.
  EXPECT_EQ(e.str("status"), "delivered");
  // An empty ErrorCode and an absent ErrorMessage both end up as NULL columns. The payload still
  // shows the empty code as it was sent.
  EXPECT_TRUE(e.isNull("error_code"));
  EXPECT_TRUE(e.isNull("error_message"));
  Json payload = Json::parse(e.str("raw_payload"));
  EXPECT_EQ(payload, (Json{{"AccountSid", "AC1"}, {"ErrorCode", ""}, {"Extra", "q"},
                           {"MessageSid", "SMnobody"}, {"MessageStatus", " delivered "}}));
}

// 200 tells Twilio the callback is taken, so it is given only once the
// callback is stored: a database that is away, or a connection lost on the
// COMMIT that applies it (the event row written, the message not moved),
// answers 503, and Twilio's repeat is stored and applied.
TEST_F(StatusWebhookTest, CallbackNotStoredIsNotAnswered200AndItsRepeatIsApplied) {
  struct Case {
    const char* name;
    bool cutBeforeRequest;     // the database is away from the start
    const char* cutWhenClientSends;  // or lost when this is sent
  };
  const Case cases[] = {{"database away", true, ""},
                        {"lost at the apply's COMMIT", false, "COMMIT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets once per test, but both cases here seed the same sid, so each needs its
    // own clean database.
    TestDatabase::get().reset();
    seed({.sid = "SMlost"});
    // Just the app built here goes through the relay. seed() and the row readers use TestDatabase
    // directly, so they keep working while the relay is cut. Because db is declared before app, it
    // is destroyed after it.
    testing::RelayedDatabase db = testing::relayedTestDatabase();
    Config cfg = testing::testConfig();
    cfg.databaseDsn = db.dsn;
    std::unique_ptr<App> app = testing::makeTestApp(cfg);
    ASSERT_NE(app, nullptr);
    const QueryPairs form = {{"MessageSid", "SMlost"}, {"MessageStatus", "delivered"}};
    // The cut comes after makeTestApp, so the app starts with its database reachable and loses it
    // afterwards.
    if (c.cutBeforeRequest) db.relay->cut();
    if (*c.cutWhenClientSends) db.relay->cutWhenClientSends(c.cutWhenClientSends, false);
    HttpResponse lost = testing::postSignedForm(*app, kStatusPath, form);
    EXPECT_EQ(lost.status, 503) << lost.body;
    EXPECT_EQ(lost.header("Retry-After"), "1");
    // Read while the app's path to the database is still down. The seeded "sent" shows that
    // nothing of the failed apply reached the message.
    EXPECT_EQ(messageRow("SMlost").str("status"), "sent");
    db.relay->restore();
    // The very same form is posted again, as Twilio would do. If the first attempt had left
    // something behind that made this look like a duplicate, the rows would stay at "sent".
    HttpResponse repeat = testing::postSignedForm(*app, kStatusPath, form);
    EXPECT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(messageRow("SMlost").str("status"), "delivered");
    EXPECT_EQ(queueRow("SMlost").str("status"), "delivered");
  }
}

TEST_F(StatusWebhookTest, EventPointsAtNewestMessageWithTheSid) {
  seed({.sid = "SMdup"});
  // A second message shares the sid but has no queue row. Its created_at is a minute ahead, so it
  // is clearly the newer of the two.
  TestDatabase::get().must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, twilio_message_sid, "
      "created_at) VALUES ('m-newer', 'outbound', '+1', '+15550100001', 'x', 'SMdup', "
      "UTC_TIMESTAMP(6) + INTERVAL 1 MINUTE)");
  testing::postSignedForm(*app_, kStatusPath, {{"MessageSid", "SMdup"}, {"MessageStatus", "sent"}});
  EXPECT_EQ(one("SELECT message_id FROM sms_delivery_events WHERE twilio_message_sid = ?", {std::string("SMdup")})
                .str("message_id"),
            "m-newer");
}

TEST_F(StatusWebhookTest, RefusedRequestsTouchNothing) {
  seed({.sid = "SMgate", .queueStatus = "sending"});
  const std::string body = "MessageSid=SMgate&MessageStatus=delivered";
  // Posts a body as given, without signing it. Headers are taken by value so the content type can
  // be added to each call's own copy.
  auto post = [&](const std::string& b, std::vector<Header> headers) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return testing::call(*app_, "POST", kStatusPath, b, headers);
  };
  HttpResponse unsigned_ = post(body, {});
  EXPECT_EQ(unsigned_.status, 403);
  EXPECT_EQ(unsigned_.body, "{\"error\":\"invalid Twilio signature\"}\n");
  // A signature is present here but does not match, and the answer is the same 403 as with none.
  EXPECT_EQ(post(body, {{"X-Twilio-Signature", "bm90IGEgc2lnbmF0dXJlIGF0IGFsbA="}}).status, 403);
  // The broken percent escape does not change the answer: a bad signature still gives 403, not
  // 400.
  EXPECT_EQ(post(body + "&x=%zz", {{"X-Twilio-Signature", "AAAA"}}).status, 403);
  std::string flood = body;
  // Adds 1500 fields to the two already there, 1502 in all. The signature is wrong too, yet the
  // expected answer is 400, so the oversized form is turned down before the signature decides.
  for (int i = 0; i < 1500; ++i) flood += "&p" + std::to_string(i) + "=1";
  HttpResponse flooded = post(flood, {{"X-Twilio-Signature", "AAAA"}});
  EXPECT_EQ(flooded.status, 400);
  EXPECT_EQ(flooded.body, "{\"error\":\"invalid form\"}\n");
  EXPECT_EQ(flooded.header("X-Content-Type-Options"), "nosniff");

  // Refused requests must not even leave a delivery event, unlike signed callbacks for unknown
  // sids.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_delivery_events"), 0);
  EXPECT_EQ(queueRow("SMgate").str("status"), "sending");
  EXPECT_EQ(messageRow("SMgate").str("status"), "sending");
}

// Operators close items for good. A canceled item's message says so too and
// stays; a deleted item's message keeps its last status, which callbacks
// still move forward.
TEST_F(StatusWebhookTest, ClosedQueueRowsAreLeftAlone) {
  seed({.sid = "SMcanceled", .queueStatus = "canceled"});
  seed({.sid = "SMdeleted", .queueStatus = "deleted"});
  // seed() gave both rows "deleted". The message of a deleted item keeps its last real status, so
  // it is put back to "sent" here, from where a callback can move it.
  TestDatabase::get().must("UPDATE sms_messages SET status = 'sent' WHERE id = 'm-SMdeleted'");
  for (const char* sid : {"SMcanceled", "SMdeleted"}) {
    // On an open queue row 30002 would set stuck and hard_error, so this callback would visibly
    // change the row if the closed status were ignored.
    testing::postSignedForm(*app_, kStatusPath,
                            {{"MessageSid", sid}, {"MessageStatus", "failed"},
                             {"ErrorCode", "30002"}, {"NumSegments", "3"}});
  }
  for (const char* sid : {"SMcanceled", "SMdeleted"}) {
    SCOPED_TRACE(sid);
    Row q = queueRow(sid);
    // The sids are chosen so that dropping the "SM" gives the expected status: "SMcanceled"
    // becomes "canceled".
    EXPECT_EQ(q.str("status"), std::string(sid).substr(2));
    EXPECT_EQ(q.str("twilio_error_code"), "old");
    EXPECT_FALSE(q.isNull("processing_at"));
    EXPECT_FALSE(q.boolean("hard_error"));
  }
  Row canceled = messageRow("SMcanceled");
  EXPECT_EQ(canceled.str("status"), "canceled");
  EXPECT_EQ(canceled.str("error_code"), "old");
  Row deleted = messageRow("SMdeleted");
  // The deleted item's message takes the callback in full, with segments going from the seeded 1
  // to 3, although its queue row stays as it was.
  EXPECT_EQ(deleted.str("status"), "failed");
  EXPECT_EQ(deleted.str("error_code"), "30002");
  EXPECT_EQ(deleted.i64("twilio_segments"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_delivery_events"), 2);
}

TEST_F(StatusWebhookTest, SegmentsAndCarrierWrittenOnlyWhenGiven) {
  struct Case {
    std::string sid;
    QueryPairs extra;
    // 1 here, like "Old Carrier" below, is the seeded value and means the callback must not
    // overwrite it.
    int64_t segments;
    std::string carrier;
    std::string usageKind;
  };
  // Values are trimmed, and a blank one falls through to the next field: an empty NumSegments
  // gives way to SmsSegments, and a blank Carrier to ToCarrier. CarrierName is read as well. A
  // count of "0" or "two" leaves the seeded 1. The usage kind follows the carrier name, with or
  // without the hyphen in T-Mobile.
  std::vector<Case> cases = {
      {"SMseg", {{"NumSegments", " 4 "}, {"Carrier", "  Verizon Wireless "}}, 4,
       "Verizon Wireless", "other_carrier"},
      {"SMsmsseg", {{"NumSegments", ""}, {"SmsSegments", "2"}, {"Carrier", " "},
                    {"ToCarrier", "T Mobile USA"}},
       2, "T Mobile USA", "known_tmobile"},
      {"SMname", {{"CarrierName", "Metro by T-Mobile"}}, 1, "Metro by T-Mobile", "known_tmobile"},
      {"SMhyphen", {{"Carrier", "T-Mobile USA"}}, 1, "T-Mobile USA", "known_tmobile"},
      {"SMzero", {{"NumSegments", "0"}}, 1, "Old Carrier", "other_carrier"},
      {"SMnan", {{"NumSegments", "two"}}, 1, "Old Carrier", "other_carrier"},
  };
  std::vector<QueryPairs> forms;
  for (const Case& c : cases) {
    seed({.sid = c.sid});
    QueryPairs form = {{"MessageSid", c.sid}, {"MessageStatus", "delivered"}};
    form.insert(form.end(), c.extra.begin(), c.extra.end());
    forms.push_back(form);
  }
  testing::postSignedForms(*app_, kStatusPath, forms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    // Both tables use the same names for these three columns, so one loop checks that the rows
    // agree.
    for (const Row& row : {queueRow(c.sid), messageRow(c.sid)}) {
      EXPECT_EQ(row.i64("twilio_segments"), c.segments);
      EXPECT_EQ(row.str("carrier"), c.carrier);
      EXPECT_EQ(row.str("carrier_usage_kind"), c.usageKind);
    }
  }
}

// Status only moves forward: a repeat or a step back is kept as a delivery
// event and changes nothing else, on either row, and brings no follow-up.
TEST_F(StatusWebhookTest, RepeatsAndStepsBackChangeNothing) {
  struct Case {
    std::string sid;
    std::vector<QueryPairs> callbacks;  // besides MessageSid, in arrival order
    std::string queueStatus;
    std::string messageStatus;
    std::string errorCode;  // on both rows
  };
  // SMtwice shows that a repeat is dropped whole: its second callback says 5 segments, but the
  // first one's 2 must stay. SMsideways shows that one final status does not replace another, so
  // delivered after undelivered changes nothing.
  const std::vector<Case> cases = {
      {"SMlate",
       {{{"MessageStatus", "delivered"}}, {{"MessageStatus", "sent"}}},
       "delivered",
       "delivered",
       ""},
      {"SMtwice",
       {{{"MessageStatus", "delivered"}, {"NumSegments", "2"}},
        {{"MessageStatus", "delivered"}, {"NumSegments", "5"}}},
       "delivered",
       "delivered",
       ""},
      {"SMqueuedLate",
       {{{"MessageStatus", "sent"}},
        {{"MessageStatus", "undelivered"}, {"ErrorCode", "30003"}},
        {{"MessageStatus", "queued"}}},
       "failed",
       "undelivered",
       "30003"},
      {"SMsideways",
       {{{"MessageStatus", "undelivered"}, {"ErrorCode", "30005"}},
        {{"MessageStatus", "delivered"}}},
       "failed",
       "undelivered",
       "30005"},
      // Twilio's 30023 counts against the cap once, however often it comes.
      {"SMcapTwice",
       {{{"MessageStatus", "failed"}, {"ErrorCode", "30023"}},
        {{"MessageStatus", "failed"}, {"ErrorCode", "30023"}}},
       "stuck",
       "failed",
       "30023"},
  };
  size_t events = 0;
  for (const Case& c : cases) {
    seed({.sid = c.sid, .phone = "+15550100061"});
    std::vector<QueryPairs> forms;
    // Copied by value because the sid is put in front of the form, and the table itself is const.
    for (QueryPairs form : c.callbacks) {
      form.insert(form.begin(), {"MessageSid", c.sid});
      forms.push_back(form);
    }
    // The expectations depend on the forms being applied in the order listed, since each case is
    // about what arrives after what.
    testing::postSignedForms(*app_, kStatusPath, forms);
    events += forms.size();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    Row q = queueRow(c.sid);
    Row m = messageRow(c.sid);
    EXPECT_EQ(q.str("status"), c.queueStatus);
    EXPECT_EQ(m.str("status"), c.messageStatus);
    EXPECT_EQ(q.str("twilio_error_code"), c.errorCode);
    EXPECT_EQ(m.str("error_code"), c.errorCode);
  }
  EXPECT_EQ(messageRow("SMtwice").i64("twilio_segments"), 2);
  // The late "sent" must not clear the delivery time set by the earlier callback.
  EXPECT_FALSE(messageRow("SMlate").isNull("delivered_at"));
  // The five cases send 2, 2, 3, 2 and 2 callbacks, so 11 events are expected, the ignored ones
  // included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_delivery_events"), static_cast<int64_t>(events));
  // Both 30023 callbacks of SMcapTwice together add one usage event; no other case sends that
  // code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_tmobile_usage_events"), 1);
}

// A STOP that arrives after the confirmation went out, before Twilio says
// it was delivered: the item's deferred opt-in must not lift it.
TEST_F(StatusWebhookTest, StopAfterSendWinsOverADeferredOptIn) {
  // The pending change is an opt-in, so applying it blindly on delivery would turn the number back
  // to "in".
  seed({.sid = "SMconfirm", .phone = "+15550100071", .finalizeStatus = "in"});
  HttpResponse stop = testing::postSignedForm(
      *app_, "/webhooks/twilio/inbound",
      {{"From", "+15550100071"}, {"Body", "STOP"}, {"MessageSid", "SMstop71"}});
  // Stops the test here if the STOP was not taken, since the later checks would then say nothing
  // about which side wins.
  ASSERT_EQ(stop.status, 200);
  testing::postSignedForm(*app_, kStatusPath,
                          {{"MessageSid", "SMconfirm"}, {"MessageStatus", "delivered"}});

  EXPECT_EQ(queueRow("SMconfirm").str("status"), "delivered");
  // The skipped change is still marked as finalized, so it does not stay pending on the item.
  EXPECT_FALSE(queueRow("SMconfirm").isNull("consent_finalized_at"));
  Row consent =
      one("SELECT * FROM sms_consent_numbers WHERE phone_e164 = ?", {std::string("+15550100071")});
  EXPECT_EQ(consent.str("status"), "out");
  EXPECT_TRUE(consent.boolean("manually_opted_out"));
  EXPECT_EQ(consent.str("status_source"), "manual_sms_keyword");
  // The skip is logged under its own action name. one() also requires this to be the item's single
  // action row.
  EXPECT_EQ(
      one("SELECT action FROM sms_queue_actions WHERE queue_id = 'q-SMconfirm'", {}).str("action"),
      "finalize_consent_skipped");
}

TEST_F(StatusWebhookTest, Error21610OptsTheNumberOutAndFailsVerificationItems) {
  seed({.sid = "SMapi", .phone = "+15550100021"});
  // The blanks and capitals in the source are deliberate: the item must still be recognised as a
  // phone verification.
  seed({.sid = "SMverif", .source = " Phone_Verification ", .phone = "+15550100022"});
  testing::postSignedForms(
      *app_, kStatusPath,
      {{{"MessageSid", "SMapi"}, {"MessageStatus", "failed"}, {"ErrorCode", "21610"},
        {"ErrorMessage", "Attempt to send to unsubscribed recipient"}},
       {{"MessageSid", "SMverif"}, {"MessageStatus", "failed"}, {"ErrorCode", "21610"}}});

  Row api = queueRow("SMapi");
  EXPECT_EQ(api.str("status"), "stuck");
  EXPECT_TRUE(api.boolean("hard_error"));
  EXPECT_EQ(api.str("stuck_reason"), "Attempt to send to unsubscribed recipient");

  // The same error code closes a verification item as failed, where the API item above ends stuck
  // for an operator. hard_error is set on both.
  Row verif = queueRow("SMverif");
  EXPECT_EQ(verif.str("status"), "failed");
  EXPECT_TRUE(verif.boolean("hard_error"));
  EXPECT_EQ(messageRow("SMverif").str("status"), "failed");

  // The opt-out applies to the number whatever the item's source was.
  for (const char* phone : {"+15550100021", "+15550100022"}) {
    Row consent = one("SELECT * FROM sms_consent_numbers WHERE phone_e164 = ?", {phone});
    EXPECT_EQ(consent.str("status"), "out") << phone;
    EXPECT_TRUE(consent.boolean("manually_opted_out")) << phone;
    EXPECT_EQ(consent.str("opt_out_source"), "twilio_21610") << phone;
  }
}

TEST_F(StatusWebhookTest, CapErrorRecordsUsageWithTheLargerSegmentCount) {
  // Twilio reports 3 segments for SMcapA against an estimate of 2, so 3 is recorded. SMcapB has 2
  // against 4, so 4 is recorded. SMcapC fails with another code and must add no usage event.
  seed({.sid = "SMcapA", .phone = "+15550100031", .estimatedSegments = 2});
  seed({.sid = "SMcapB", .phone = "+15550100032", .estimatedSegments = 4});
  seed({.sid = "SMcapC", .phone = "+15550100033", .estimatedSegments = 2});
  testing::postSignedForms(
      *app_, kStatusPath,
      {{{"MessageSid", "SMcapA"}, {"MessageStatus", "failed"}, {"ErrorCode", "30023"},
        {"ErrorMessage", "Daily cap"}, {"NumSegments", "3"}},
       {{"MessageSid", "SMcapB"}, {"MessageStatus", "undelivered"}, {"ErrorCode", "30023"},
        {"NumSegments", "2"}},
       {{"MessageSid", "SMcapC"}, {"MessageStatus", "failed"}, {"ErrorCode", "30003"}}});
  EXPECT_EQ(queueRow("SMcapA").str("status"), "stuck");
  // Sorting by phone makes rows[0] SMcapA and rows[1] SMcapB, whichever was stored first.
  SqlResult events = TestDatabase::get().must(
      "SELECT phone_to, segments, event_type, twilio_error_code, twilio_error_message "
      "FROM sms_tmobile_usage_events ORDER BY phone_to");
  // An assertion rather than an expectation, because the rows are indexed right below.
  ASSERT_EQ(events.rows.size(), 2u);
  EXPECT_EQ(events.rows[0].str("phone_to"), "+15550100031");
  EXPECT_EQ(events.rows[0].i64("segments"), 3);
  EXPECT_EQ(events.rows[0].str("event_type"), "twilio_cap_error");
  EXPECT_EQ(events.rows[0].str("twilio_error_code"), "30023");
  EXPECT_EQ(events.rows[0].str("twilio_error_message"), "Daily cap");
  EXPECT_EQ(events.rows[1].i64("segments"), 4);
}

TEST_F(StatusWebhookTest, DeliveredOrUndeliveredFinalizesPendingConsent) {
  struct Case {
    std::string sid;
    std::string phone;
    std::string twilioStatus;
    // The queue row's final status, which the action log stores as after_status: undelivered is
    // logged as failed.
    std::string terminal;
  };
  std::vector<Case> cases = {{"SMfinDel", "+15550100041", "delivered", "delivered"},
                             {"SMfinUndel", "+15550100042", "undelivered", "failed"}};
  std::vector<QueryPairs> forms;
  for (const Case& c : cases) {
    // With the default "sent" status the item is still open, so the callback closes it and sets
    // off the pending opt-out.
    seed({.sid = c.sid, .phone = c.phone, .finalizeStatus = "out"});
    forms.push_back({{"MessageSid", c.sid}, {"MessageStatus", c.twilioStatus}});
  }
  testing::postSignedForms(*app_, kStatusPath, forms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_FALSE(queueRow(c.sid).isNull("consent_finalized_at"));
    Row consent = one("SELECT * FROM sms_consent_numbers WHERE phone_e164 = ?", {c.phone});
    EXPECT_EQ(consent.str("status"), "out");
    // This is the finalize source seeded on the queue row, so it shows that the consent record
    // takes its source from the item.
    EXPECT_EQ(consent.str("status_source"), "api_optout");
    EXPECT_EQ(one("SELECT after_status FROM sms_queue_actions WHERE queue_id = ?", {"q-" + c.sid})
                  .str("after_status"),
              c.terminal);
  }
}

}  // namespace
}  // namespace lw
