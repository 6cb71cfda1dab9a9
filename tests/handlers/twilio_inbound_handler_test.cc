// Inbound messages and consent keywords against a real database. Requests
// are signed by Twilio's helper library.
#include <string>
#include <vector>

#include "core/text.h"
#include "core/limits.h"
#include "gtest/gtest.h"
#include "handlers/webhook_fixture.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"

namespace lw {
namespace {

using testing::count;
using testing::one;
using testing::Row;
using testing::TestDatabase;

// Posts inbound webhooks to the app and checks the HTTP answer, the stored message and the
// sender's consent row. Tests send one form or a batch, then query the database directly, so they
// see what was really written. Where an existing consent row matters, it is seeded first with
// recognizable old values that show whether a keyword touched it. Most forms are signed by
// Twilio's library; one carries a bad signature to show that it is turned away before anything is
// stored.
constexpr char kInboundPath[] = "/webhooks/twilio/inbound";
// An empty Response element tells Twilio to do nothing further, so the sender gets no reply text
// from this answer.
constexpr char kTwiML[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response></Response>";

Row consentOf(const std::string& phone) {
  return one("SELECT * FROM sms_consent_numbers WHERE phone_e164 = ?", {phone});
}

// A number opted in by an application, with references a keyword clears.
void seedOptedIn(const std::string& phone, bool locked = false) {
  // One flag sets both status and manually_opted_out, so the seeded row never contradicts itself.
  // 'earlier', 'SMold' and 'OLD' are markers that later checks read back to tell an untouched
  // column from a rewritten one.
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, user_ref, "
      "account_ref, manually_opted_out, opt_out_source, last_inbound_message_sid, last_keyword) "
      "VALUES (?, ?, 'api', 'u1', 'a1', ?, 'earlier', 'SMold', 'OLD')",
      {phone, std::string(locked ? "out" : "in"), locked});
}

using InboundWebhookTest = testing::WebhookTest;

TEST_F(InboundWebhookTest, StoresTheMessageAndAnswersEmptyTwiML) {
  HttpResponse resp = testing::postSignedForm(
      *app_, kInboundPath,
      {{"From", "(555) 010-2001"}, {"To", "+15550000000"}, {"Body", "  Hello there \n"},
       {"MessageSid", "SMin1"}, {"NumMedia", "0"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("Content-Type"), "text/xml");
  EXPECT_EQ(resp.body, kTwiML);
  // 38 bytes of XML declaration and 21 of the empty element: there is no trailing newline, unlike
  // the JSON error bodies below.
  EXPECT_EQ(resp.body.size(), 59u);
  EXPECT_EQ(resp.header("X-Content-Type-Options"), "nosniff");

  Row m = one("SELECT * FROM sms_messages WHERE twilio_message_sid = ?", {std::string("SMin1")});
  EXPECT_EQ(m.str("id").size(), 32u);
  EXPECT_EQ(m.str("direction"), "inbound");
  // The sender came as "(555) 010-2001"; punctuation is dropped and the ten digits gain +1.
  EXPECT_EQ(m.str("phone_from"), "+15550102001");
  EXPECT_EQ(m.str("phone_to"), "+15550000000");
  // The body column is trimmed, while raw_payload below must keep the spaces and newline exactly
  // as they were posted.
  EXPECT_EQ(m.str("body"), "Hello there");
  EXPECT_EQ(m.str("status"), "received");
  EXPECT_EQ(m.str("source"), "twilio_webhook");
  EXPECT_TRUE(m.isNull("queue_id"));
  EXPECT_FALSE(m.isNull("received_at"));
  EXPECT_EQ(Json::parse(m.str("raw_payload")),
            (Json{{"Body", "  Hello there \n"}, {"From", "(555) 010-2001"},
                  {"MessageSid", "SMin1"}, {"NumMedia", "0"}, {"To", "+15550000000"}}));
  // An ordinary text says nothing about consent, so an unknown sender gets no consent row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

TEST_F(InboundWebhookTest, OddInputsStillStored) {
  // Missing "To" and an empty body.
  testing::postSignedForms(*app_, kInboundPath,
                           {{{"From", "+15550102002"}, {"Body", ""}, {"MessageSid", "SModd1"}},
                            {{"From", "+15550102002"}, {"To", "12"}, {"MessageSid", "SModd2"}}});
  // No ORDER BY is needed, since both rows must hold the same values.
  SqlResult rows = TestDatabase::get().must(
      "SELECT phone_to, body FROM sms_messages WHERE twilio_message_sid LIKE 'SModd%'");
  ASSERT_EQ(rows.rows.size(), 2u);
  // The second form's "To" of "12" is no phone number and is stored like a missing one. The two
  // checks on phone_to together tell an empty string from NULL.
  for (const SqlRow& r : rows.rows) {
    EXPECT_EQ(r.str("phone_to"), "");
    EXPECT_FALSE(r.isNull("phone_to"));
    EXPECT_EQ(r.str("body"), "");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

// Twilio delivers a webhook again when it did not get its answer in time.
// A MessageSid stored before is answered as the first time and applied no
// more: a redelivered START cannot undo the STOP the person sent after it.
TEST_F(InboundWebhookTest, RedeliveredMessageSidIsAnsweredAndNotAppliedAgain) {
  const std::string phone = "+15550102010";
  const QueryPairs start = {{"From", phone}, {"Body", "START"}, {"MessageSid", "SMstart"}};
  // The outcome depends on the forms being handled in list order: START, STOP, then START twice
  // more under its first SID. If a repeat were applied, the number would end up opted in.
  std::vector<HttpResponse> resps = testing::postSignedForms(
      *app_, kInboundPath,
      {start, {{"From", phone}, {"Body", "STOP"}, {"MessageSid", "SMstop"}}, start, start});
  for (const HttpResponse& resp : resps) {
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, kTwiML);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages WHERE twilio_message_sid = 'SMstart'"), 1);
  // Four deliveries carry two different SIDs, so two rows remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages"), 2);
  Row consent = consentOf(phone);
  EXPECT_EQ(consent.str("status"), "out");
  EXPECT_TRUE(consent.boolean("manually_opted_out"));
  EXPECT_EQ(consent.str("last_inbound_message_sid"), "SMstop");
}

// Twilio's OptOutType makes any body a STOP, however long; the keyword
// column keeps its first 128 characters and the number is locked.
TEST_F(InboundWebhookTest, LongBodyWithOptOutTypeStopLocksTheNumber) {
  const std::string phone = "+15550102011";
  seedOptedIn(phone);
  std::string body;
  // Each round adds 14 characters but 15 bytes, since é takes two in UTF-8. The body is 4200
  // characters long, and clipping by bytes would give a different result from clipping by
  // characters.
  for (int i = 0; i < 300; ++i) body += "please stop é ";
  HttpResponse resp = testing::postSignedForm(
      *app_, kInboundPath,
      {{"From", phone}, {"Body", body}, {"MessageSid", "SMlong"}, {"OptOutType", "STOP"}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  Row consent = consentOf(phone);
  EXPECT_EQ(consent.str("status"), "out");
  EXPECT_TRUE(consent.boolean("manually_opted_out"));
  const std::string keyword = toUpper(trimSpace(body));
  EXPECT_EQ(consent.str("last_keyword"), clipCharacters(keyword, 128));
  // 128 characters are nine full rounds and two letters, which is 137 bytes, so the count has to
  // be in characters.
  EXPECT_EQ(characterCount(consent.str("last_keyword")), 128u);
  // Only the column is clipped; the audit record keeps the whole keyword.
  EXPECT_EQ(Json::parse(consent.str("audit_metadata"))["keyword"], keyword);
}

// The message and its consent change commit together. When they cannot,
// Twilio gets a 500 without the database's words, nothing is kept, and its
// redelivery is applied in full.
TEST_F(InboundWebhookTest, NothingHalfWrittenWhenTheConsentChangeFails) {
  const std::string phone = "+15550102012";
  seedOptedIn(phone);
  const QueryPairs stop = {{"From", phone}, {"Body", "STOP"}, {"MessageSid", "SMfails"}};
  // With the table gone the consent change must fail. The name is restored straight after the post
  // and before any check, so the checks and the redelivery find the table again.
  TestDatabase::get().must("RENAME TABLE sms_consent_numbers TO sms_consent_numbers_away");
  HttpResponse failed = testing::postSignedForm(*app_, kInboundPath, stop);
  TestDatabase::get().must("RENAME TABLE sms_consent_numbers_away TO sms_consent_numbers");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages"), 0);
  // No trace of the SID may survive the failure either, because the same form is sent again below
  // and must be applied, not answered as a repeat.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_inbound_sids"), 0);
  EXPECT_EQ(consentOf(phone).str("status"), "in");

  HttpResponse redelivered = testing::postSignedForm(*app_, kInboundPath, stop);
  EXPECT_EQ(redelivered.status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages"), 1);
  EXPECT_EQ(consentOf(phone).str("status"), "out");
  EXPECT_TRUE(consentOf(phone).boolean("manually_opted_out"));
}

TEST_F(InboundWebhookTest, OverLongSidIsRefused) {
  // The body is a STOP on purpose: had the form been processed despite its 65-character SID, a
  // consent row would appear as well as a message.
  HttpResponse resp = testing::postSignedForm(
      *app_, kInboundPath,
      {{"From", "+15550102013"}, {"Body", "STOP"}, {"MessageSid", std::string(65, 'S')}});
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "{\"error\":\"invalid MessageSid\"}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

TEST_F(InboundWebhookTest, InvalidSenderStoresNothing) {
  // The senders are a name, a five-digit number and a missing field. None yields a full phone
  // number to hold consent for, so even a STOP is refused.
  std::vector<HttpResponse> resps = testing::postSignedForms(
      *app_, kInboundPath,
      {{{"From", "Acme"}, {"Body", "STOP"}, {"MessageSid", "SMbad1"}},
       {{"From", "12345"}, {"Body", "STOP"}, {"MessageSid", "SMbad2"}},
       {{"Body", "STOP"}, {"MessageSid", "SMbad3"}}});
  for (const HttpResponse& resp : resps) {
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"invalid sender\"}\n");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

TEST_F(InboundWebhookTest, UnsignedRequestStoresNothing) {
  // Apart from its signature the form is a valid STOP. The plus sign is written %2B because a bare
  // + in a form body decodes to a space.
  HttpResponse resp = testing::call(
      *app_, "POST", kInboundPath, "From=%2B15550102003&Body=STOP&MessageSid=SMx",
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Twilio-Signature", "AAAA"}});
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "{\"error\":\"invalid Twilio signature\"}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

TEST_F(InboundWebhookTest, KeywordsAndOptOutTypeDecideTheConsentChange) {
  struct Case {
    std::string body;
    std::string optOutType;
    std::string want;         // consent status after; "in" = unchanged seed
    std::string lastKeyword;  // expected last_keyword
  };
  std::vector<Case> cases;
  for (const char* k : {"OPTOUT", "CANCEL", "END", "QUIT", "UNSUBSCRIBE", "REVOKE", "STOP",
                        "STOPALL"}) {
    cases.push_back({k, "", "out", k});
  }
  for (const char* k : {"SUBSCRIBE", "START", "UNSTOP", "YES"}) cases.push_back({k, "", "in", k});
  // A body counts as a keyword only when the whole trimmed text matches in any letter case, so
  // "STOP please" changes nothing. A recognized OptOutType outranks the body: START with "opt-out"
  // opts out, and STOP with "help" does nothing. An unknown type such as "whatever" leaves the
  // decision to the body.
  std::vector<Case> more = {
      {"  stop \t", "", "out", "STOP"},
      {"Yes", "", "in", "YES"},
      {"STOP please", "", "unchanged", "OLD"},
      {"stop all", "", "unchanged", "OLD"},
      {"please remove me", "STOP", "out", "PLEASE REMOVE ME"},
      {"START", "opt-out", "out", "START"},
      {"STOP", " Opt In ", "in", "STOP"},
      {"STOP", "whatever", "out", "STOP"},
      {"HELP", "", "unchanged", "OLD"},
      {"INFO", "", "unchanged", "OLD"},
      {"STOP", "help", "unchanged", "OLD"},
      {"", "", "unchanged", "OLD"},
      {"", "unsubscribe", "out", ""},
  };
  cases.insert(cases.end(), more.begin(), more.end());

  // Every case gets its own sender. Opt-in cases start locked out, the
  // others opted in, so any change shows.
  std::vector<QueryPairs> forms;
  std::vector<std::string> phones;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The 25 cases give suffixes 1000 to 1024, always four digits, so each phone is a full number
    // such as +15550201000 and no two cases share a consent row.
    std::string phone = "+1555020" + std::to_string(1000 + i);
    phones.push_back(phone);
    seedOptedIn(phone, /*locked=*/cases[i].want == "in");
    QueryPairs form = {{"From", phone}, {"To", "+15550000000"}, {"Body", cases[i].body},
                       {"MessageSid", "SMkw" + std::to_string(i)}};
    // Without a type the field is left out of the form altogether, yet the audit record checked
    // below must still hold opt_out_type as an empty string.
    if (!cases[i].optOutType.empty()) form.emplace_back("OptOutType", cases[i].optOutType);
    forms.push_back(form);
  }
  // Answers come back in the order of the forms, so index i ties together case, phone, SID and
  // answer.
  std::vector<HttpResponse> resps = testing::postSignedForms(*app_, kInboundPath, forms);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("body \"" + c.body + "\" OptOutType \"" + c.optOutType + "\"");
    EXPECT_EQ(resps[i].status, 200);
    EXPECT_EQ(resps[i].body, kTwiML);
    Row consent = consentOf(phones[i]);
    const std::string sid = "SMkw" + std::to_string(i);
    // Here the number was seeded as opted in, and the old SID and keyword must still be there: a
    // body that decides nothing may not even update the last-seen columns.
    if (c.want == "unchanged") {
      EXPECT_EQ(consent.str("status"), "in");
      EXPECT_EQ(consent.str("status_source"), "api");
      EXPECT_EQ(consent.str("user_ref"), "u1");
      EXPECT_EQ(consent.str("last_inbound_message_sid"), "SMold");
      EXPECT_EQ(consent.str("last_keyword"), "OLD");
      continue;
    }
    EXPECT_EQ(consent.str("status"), c.want);
    EXPECT_EQ(consent.str("status_source"), "manual_sms_keyword");
    // A keyword sets the lock as well as the status: opting out locks the number and opting in
    // releases the one seeded as locked.
    EXPECT_EQ(consent.boolean("manually_opted_out"), c.want == "out");
    EXPECT_EQ(consent.str("last_inbound_message_sid"), sid);
    // An empty body with OptOutType "unsubscribe" opts out without a keyword, so the column keeps
    // the seeded OLD.
    EXPECT_EQ(consent.str("last_keyword"), c.lastKeyword.empty() ? "OLD" : c.lastKeyword);
    // The reference came from the application's own opt-in and does not survive a change made by
    // the person's keyword.
    EXPECT_TRUE(consent.isNull("user_ref"));
    if (c.want == "out") {
      EXPECT_EQ(consent.str("opt_out_source"), "manual_sms_keyword");
    } else {
      EXPECT_EQ(consent.str("opt_in_source"), "manual_sms_keyword");
      // Opting in leaves the record of the earlier opt-out's source in place.
      EXPECT_EQ(consent.str("opt_out_source"), "earlier");
    }
    // The id is generated when the message is stored, so it is looked up by SID to check that the
    // audit record points to that very row.
    std::string messageId =
        one("SELECT id FROM sms_messages WHERE twilio_message_sid = ?", {sid}).str("id");
    Json audit = Json::parse(consent.str("audit_metadata"));
    // The keyword is trimmed and upper-cased, the body only trimmed: "  stop \t" gives "STOP" and
    // "stop". An empty body is recorded here as empty, even though last_keyword keeps its old
    // value.
    EXPECT_EQ(audit, (Json{{"keyword", toUpper(trimSpace(c.body))},
                           {"body", std::string(trimSpace(c.body))},
                           {"inbound_message_id", messageId},
                           {"twilio_message_sid", sid},
                           {"opt_out_type", c.optOutType}}));
  }
}

}  // namespace
}  // namespace lw
