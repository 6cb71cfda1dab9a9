// Inbound messages and consent keywords against a real database. Requests
// are signed by Twilio's helper library.
#include <string>
#include <vector>

#include "gtest/gtest.h"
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

constexpr char kInboundPath[] = "/webhooks/twilio/inbound";
constexpr char kTwiML[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response></Response>";

Row consentOf(const std::string& phone) {
  return one("SELECT * FROM sms_consent_numbers WHERE phone_e164 = ?", {phone});
}

// A number opted in by an application, with references a keyword clears.
void seedOptedIn(const std::string& phone, bool locked = false) {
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
  EXPECT_EQ(resp.body.size(), 59u);
  EXPECT_EQ(resp.header("X-Content-Type-Options"), "nosniff");

  Row m = one("SELECT * FROM sms_messages WHERE twilio_message_sid = ?", {std::string("SMin1")});
  EXPECT_EQ(m.str("id").size(), 32u);
  EXPECT_EQ(m.str("direction"), "inbound");
  EXPECT_EQ(m.str("phone_from"), "+15550102001");
  EXPECT_EQ(m.str("phone_to"), "+15550000000");
  EXPECT_EQ(m.str("body"), "Hello there");
  EXPECT_EQ(m.str("status"), "received");
  EXPECT_EQ(m.str("source"), "twilio_webhook");
  EXPECT_TRUE(m.isNull("queue_id"));
  EXPECT_FALSE(m.isNull("received_at"));
  EXPECT_EQ(Json::parse(m.str("raw_payload")),
            (Json{{"Body", "  Hello there \n"}, {"From", "(555) 010-2001"},
                  {"MessageSid", "SMin1"}, {"NumMedia", "0"}, {"To", "+15550000000"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

TEST_F(InboundWebhookTest, OddInputsStillStored) {
  // Missing "To", an empty body, and the same MessageSid twice.
  testing::postSignedForms(*app_, kInboundPath,
                           {{{"From", "+15550102002"}, {"Body", ""}, {"MessageSid", "SMtwice"}},
                            {{"From", "+15550102002"}, {"To", "12"}, {"MessageSid", "SMtwice"}}});
  SqlResult rows = TestDatabase::get().must(
      "SELECT phone_to, body FROM sms_messages WHERE twilio_message_sid = 'SMtwice'");
  ASSERT_EQ(rows.rows.size(), 2u);
  for (const SqlRow& r : rows.rows) {
    EXPECT_EQ(r.str("phone_to"), "");
    EXPECT_FALSE(r.isNull("phone_to"));
    EXPECT_EQ(r.str("body"), "");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sms_consent_numbers"), 0);
}

TEST_F(InboundWebhookTest, InvalidSenderStoresNothing) {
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
    std::string phone = "+1555020" + std::to_string(1000 + i);
    phones.push_back(phone);
    seedOptedIn(phone, /*locked=*/cases[i].want == "in");
    QueryPairs form = {{"From", phone}, {"To", "+15550000000"}, {"Body", cases[i].body},
                       {"MessageSid", "SMkw" + std::to_string(i)}};
    if (!cases[i].optOutType.empty()) form.emplace_back("OptOutType", cases[i].optOutType);
    forms.push_back(form);
  }
  std::vector<HttpResponse> resps = testing::postSignedForms(*app_, kInboundPath, forms);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("body \"" + c.body + "\" OptOutType \"" + c.optOutType + "\"");
    EXPECT_EQ(resps[i].status, 200);
    EXPECT_EQ(resps[i].body, kTwiML);
    Row consent = consentOf(phones[i]);
    const std::string sid = "SMkw" + std::to_string(i);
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
    EXPECT_EQ(consent.boolean("manually_opted_out"), c.want == "out");
    EXPECT_EQ(consent.str("last_inbound_message_sid"), sid);
    EXPECT_EQ(consent.str("last_keyword"), c.lastKeyword.empty() ? "OLD" : c.lastKeyword);
    EXPECT_TRUE(consent.isNull("user_ref"));
    if (c.want == "out") {
      EXPECT_EQ(consent.str("opt_out_source"), "manual_sms_keyword");
    } else {
      EXPECT_EQ(consent.str("opt_in_source"), "manual_sms_keyword");
      EXPECT_EQ(consent.str("opt_out_source"), "earlier");
    }
    std::string messageId =
        one("SELECT id FROM sms_messages WHERE twilio_message_sid = ?", {sid}).str("id");
    Json audit = Json::parse(consent.str("audit_metadata"));
    EXPECT_EQ(audit, (Json{{"keyword", toUpper(trimSpace(c.body))},
                           {"body", std::string(trimSpace(c.body))},
                           {"inbound_message_id", messageId},
                           {"twilio_message_sid", sid},
                           {"opt_out_type", c.optOutType}}));
  }
}

}  // namespace
}  // namespace lw
