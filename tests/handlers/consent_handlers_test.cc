// The consent endpoints against a real database.
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::TestDatabase;

// The same text is expected from the single read, the list search and the update.
constexpr char kInvalidPhone[] = "phone number must be a valid E.164 or US number";
// The normalised form of the 4155550100 used in request paths, so rows read back under it show
// what those requests did.
constexpr char kPhone[] = "+14155550100";

// Sets the stored consent of `phone`; "" leaves it without a row.
void storeConsent(const std::string& phone, const std::string& status, bool locked = false,
                  int ageSeconds = 60) {
  if (status.empty()) return;
  // The source 'seed' marks a row that no request has rewritten. The age sets updated_at back,
  // which gives the list test a known order.
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, manually_opted_out, "
      "updated_at) VALUES (?, ?, 'seed', ?, UTC_TIMESTAMP(6) - INTERVAL ? SECOND)",
      {phone, status, locked, int64_t{ageSeconds}});
}

// What the table itself holds for a number, read past the API so that an answer that looks right
// without a matching write is caught.
struct Stored {
  std::string status;  // "" without a row
  std::string source;
  bool locked = false;
};

Stored stored(const std::string& phone) {
  SqlResult r = TestDatabase::get().must(
      "SELECT status, status_source, manually_opted_out FROM sms_consent_numbers "
      "WHERE phone_e164 = ?",
      {phone});
  // An empty status means there is no row, which differs from a row whose stored status is "none".
  if (r.rows.empty()) return {};
  return {r.rows[0].str(0), r.rows[0].str(1), r.rows[0].boolean(2)};
}

// Sources of the queue rows for `phone`, oldest first.
std::vector<std::string> queuedSources(const std::string& phone) {
  // Creation order makes the result comparable with a literal list. An empty list means that
  // nothing was queued for the number.
  SqlResult r = TestDatabase::get().must(
      "SELECT source FROM sms_queue WHERE phone_to = ? ORDER BY created_at", {phone});
  std::vector<std::string> out;
  for (const SqlRow& row : r.rows) out.push_back(row.str(0));
  return out;
}

// Each test gets a reset database and its own app, so numbers can be reused from one test to the
// next.
class ConsentApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    app_ = testing::makeTestApp();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference app_
    // without a check.
    ASSERT_NE(app_, nullptr);
  }

  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // The path is passed on as written, so callers escape it themselves, for instance %2B for a
    // leading plus.
    return callInternal(*app_, method, "/api/internal" + path, body);
  }

  std::unique_ptr<App> app_;
};

TEST_F(ConsentApiTest, GetConsent) {
  // Ten digits without "+" read as a US number; a number never seen reads
  // as the default record.
  HttpResponse w = send("GET", "/consent/4155550100");
  ASSERT_EQ(w.status, 200) << w.body;
  Json consent = bodyJson(w)["consent"];
  // Pins the number of fields in the record; adding or removing one has to change this count.
  EXPECT_EQ(consent.size(), 23u);
  EXPECT_EQ(consent["phone_e164"], kPhone);
  EXPECT_EQ(consent["status"], "none");
  EXPECT_EQ(consent["status_source"], "default");
  EXPECT_EQ(consent["can_send_sms"], false);
  // Reading an unknown number must not create a row: the default record exists only in the answer.
  EXPECT_EQ(stored(kPhone).status, "");

  storeConsent(kPhone, "in");
  EXPECT_EQ(bodyJson(send("GET", "/consent/%2B14155550100"))["consent"]["status"], "in");

  // %25zz decodes to the text %zz, so it reaches the handler and is refused as a phone number,
  // unlike the bare %zz further down.
  for (const char* bad : {"/consent/abc", "/consent/", "/consent/%25zz"}) {
    HttpResponse refused = send("GET", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(bodyJson(refused), Json({{"error", kInvalidPhone}})) << bad;
  }
  // A path that does not decode never reaches the handler: the server
  // answers it.
  HttpResponse undecodable = send("GET", "/consent/%zz");
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_EQ(undecodable.body, "400 Bad Request\n");
}

TEST_F(ConsentApiTest, ListFilters) {
  // The ages of 30, 20 and 10 seconds make 0103 the most recently updated, and the list is
  // expected newest first.
  storeConsent("+14155550101", "in", false, 30);
  storeConsent("+14155550102", "out", false, 20);
  storeConsent("+14155550103", "out", false, 10);

  struct Case {
    const char* query;
    int want;
    std::vector<std::string> phones;  // expected order; empty with null items
    const char* searched;             // "" when not a search
  };
  const std::vector<std::string> all = {"+14155550103", "+14155550102", "+14155550101"};
  // The status filter is trimmed and ignores case, so %20in%20 matches "in", and a blank one means
  // all. A blank search gives way to the phone parameter. The limit applies after the order:
  // limit=1 keeps the newer of the two opted-out numbers.
  const Case cases[] = {
      {"", 200, all, ""},
      {"?status=ALL", 200, all, ""},
      {"?status=%20in%20", 200, {"+14155550101"}, ""},
      {"?status=Out", 200, {"+14155550103", "+14155550102"}, ""},
      {"?status=out&limit=1", 200, {"+14155550103"}, ""},
      {"?status=none", 200, {}, ""},
      {"?status=%20", 200, all, ""},
      // A search wins over the status and finds numbers without a row too.
      {"?search=%2B14155550102&status=bogus", 200, {"+14155550102"}, "+14155550102"},
      {"?search=%20&phone=4155550199", 200, {"+14155550199"}, "+14155550199"},
  };
  for (const Case& c : cases) {
    HttpResponse w = send("GET", std::string("/consent") + c.query);
    ASSERT_EQ(w.status, c.want) << c.query << ": " << w.body;
    Json body = bodyJson(w);
    // An empty list comes back as null, not []. The key is tested first because indexing a missing
    // key of a mutable JSON object adds it as null, and the null check would then pass by itself.
    if (c.phones.empty()) {
      EXPECT_TRUE(body.contains("items") && body["items"].is_null()) << c.query;
      continue;
    }
    std::vector<std::string> phones;
    for (const Json& item : body["items"]) phones.push_back(item["phone_e164"]);
    EXPECT_EQ(phones, c.phones) << c.query;
    // The normalised number is echoed only for a search, so 4155550199 comes back as +14155550199.
    if (*c.searched) {
      EXPECT_EQ(body["searched_phone"], c.searched) << c.query;
    } else {
      EXPECT_FALSE(body.contains("searched_phone")) << c.query;
    }
  }

  // Without a search, an unknown status is an error rather than an empty list.
  EXPECT_EQ(bodyJson(send("GET", "/consent?status=bogus")),
            Json({{"error", "status must be all, in, out, or none"}}));
  EXPECT_EQ(send("GET", "/consent?status=bogus").status, 400);
  EXPECT_EQ(bodyJson(send("GET", "/consent?search=abc")), Json({{"error", kInvalidPhone}}));
}

TEST_F(ConsentApiTest, UpdateRejectsBadRequests) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;  // "" when only the status matters
  };
  // The body is read more strictly than the list filter: "IN" and " in" are both refused. A
  // missing status gets the same message as a wrong one, and an unknown field is refused even
  // beside a valid status.
  const Case cases[] = {
      {"/consent/12", R"({"status":"in"})", kInvalidPhone},
      {"/consent/4155550100", R"({"status":"IN"})", "status must be in, out, or none"},
      {"/consent/4155550100", R"({"status":" in"})", "status must be in, out, or none"},
      {"/consent/4155550100", R"({"source":"crm"})", "status must be in, out, or none"},
      {"/consent/4155550100", R"({"status":"in","bogus":1})", "json: unknown field \"bogus\""},
      {"/consent/4155550100", R"({"status":"in","audit_metadata":"x"})", ""},
      {"/consent/4155550100", "", ""},
  };
  for (const Case& c : cases) {
    HttpResponse w = send("PUT", c.path, c.body);
    EXPECT_EQ(w.status, 400) << c.body << ": " << w.body;
    if (*c.error) {
      EXPECT_EQ(bodyJson(w), Json({{"error", c.error}})) << c.body;
    }
  }
  // None of the refused requests may have written a row or queued a confirmation, even those whose
  // status was valid.
  EXPECT_EQ(stored(kPhone).status, "");
  EXPECT_TRUE(queuedSources(kPhone).empty());
}

// Every row of the outcome table: what is written now, what is queued, and
// the answer.
TEST_F(ConsentApiTest, UpdateOutcomes) {
  struct Case {
    const char* name;
    const char* before;  // "" without a row
    bool locked;
    const char* body;
    int want;
    // Expected both in the table and in the consent record of the answer.
    const char* storedAfter;
    std::vector<std::string> queued;
  };
  // An opt-out that sends a confirmation is deferred: 202, the stored status stays "in" and the
  // message is queued. When no confirmation goes out, because of the lock, a number already out or
  // send_confirmation false, the opt-out is written at once with 200. An opt-in is written at once
  // in either case, and it queues a confirmation only if the number was not in already. A null
  // send_confirmation counts as unset, and "none" queues nothing even when asked to.
  const Case cases[] = {
      {"opt-out with confirmation", "in", false, R"({"status":"out"})", 202, "in",
       {"consent_out"}},
      {"opt-out, confirmation refused by the lock", "in", true, R"({"status":"out"})", 200,
       "out", {}},
      {"opt-out already out", "out", false, R"({"status":"out"})", 200, "out", {}},
      {"opt-out without confirmation", "in", false,
       R"({"status":"out","send_confirmation":false})", 200, "out", {}},
      {"opt-in from nothing", "", false, R"({"status":"in"})", 200, "in", {"consent_in"}},
      {"opt-in, confirmation null", "out", false,
       R"({"status":"in","send_confirmation":null})", 200, "in", {"consent_in"}},
      {"opt-in already in", "in", false, R"({"status":"in"})", 200, "in", {}},
      {"opt-in without confirmation", "none", false,
       R"({"status":"in","send_confirmation":false})", 200, "in", {}},
      {"none from in", "in", false, R"({"status":"none"})", 200, "none", {}},
      {"none from nothing", "", false, R"({"status":"none","send_confirmation":true})", 200,
       "none", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row has its own number, +14155552000, +14155552001 and so on, so no row sees the
    // consent or queue entries of another.
    std::string phone = "+1415555" + std::to_string(2000 + n++);
    storeConsent(phone, c.before, c.locked);
    HttpResponse w = send("PUT", "/consent/" + phone, c.body);
    ASSERT_EQ(w.status, c.want) << c.name << ": " << w.body;
    Json body = bodyJson(w);
    EXPECT_EQ(stored(phone).status, c.storedAfter) << c.name;
    EXPECT_EQ(queuedSources(phone), c.queued) << c.name;
    EXPECT_EQ(body["consent"]["status"], c.storedAfter) << c.name;
    // The deferred answer shows both sides: the record still says "in" while pending_status names
    // the change to come.
    if (c.want == 202) {
      EXPECT_EQ(body["pending_status"], "out") << c.name;
    } else {
      EXPECT_FALSE(body.contains("pending_status")) << c.name;
      // "api" is the source recorded when the body names none. It is checked only where the change
      // was written at once.
      EXPECT_EQ(stored(phone).source, "api") << c.name;
    }
  }
}

TEST_F(ConsentApiTest, OptInRefusedWhileLocked) {
  storeConsent(kPhone, "out", /*locked=*/true);
  HttpResponse w = send("PUT", "/consent/4155550100", R"({"status":"in","source":"crm"})");
  ASSERT_EQ(w.status, 403) << w.body;
  Json body = bodyJson(w);
  // The answer holds exactly the error, the reason, the required action and the current record.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["error"],
            "This number manually opted out by SMS. The user must text START to the Brellix SMS "
            "number before SMS messages can be sent again.");
  EXPECT_EQ(body["blocked_reason"], "manual_sms_opt_out");
  EXPECT_EQ(body["required_user_action"],
            "User must text START to the Brellix SMS number before SMS can be sent again.");
  EXPECT_EQ(body["consent"]["status"], "out");
  EXPECT_EQ(body["consent"]["manually_opted_out"], true);
  // The source is still "seed" and not the "crm" of the request, so the refusal left the row as it
  // was.
  Stored after = stored(kPhone);
  EXPECT_EQ(after.status, "out");
  EXPECT_EQ(after.source, "seed");
  EXPECT_TRUE(after.locked);
  EXPECT_TRUE(queuedSources(kPhone).empty());
}

TEST_F(ConsentApiTest, OptInClearsNothingButWritesTheRequest) {
  HttpResponse w = send(
      "PUT", "/consent/4155550100",
      R"({"status":"in","source":"signup","user_ref":"u-1","consent_text_version":"v2",)"
      R"("consent_text":"Yes, text me","audit_metadata":{"ip":"10.0.0.1"}})");
  ASSERT_EQ(w.status, 200) << w.body;
  Json consent = bodyJson(w)["consent"];
  // One source in the request fills both the source of the current status and that of the opt-in.
  EXPECT_EQ(consent["status_source"], "signup");
  EXPECT_EQ(consent["opt_in_source"], "signup");
  EXPECT_EQ(consent["user_ref"], "u-1");
  // A reference left out of the request reads as null in the record, not as an empty string.
  EXPECT_TRUE(consent["account_ref"].is_null());
  EXPECT_EQ(consent["consent_text_version"], "v2");
  EXPECT_EQ(consent["audit_metadata"], Json({{"ip", "10.0.0.1"}}));
  SqlResult q = TestDatabase::get().must(
      "SELECT body, bypass_opt_in, CAST(consent_finalize_status AS CHAR) FROM sms_queue "
      "WHERE phone_to = ?",
      {std::string(kPhone)});
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_THAT(q.rows[0].str(0), ::testing::StartsWith("You're now opted in"));
  // The confirmation bypasses the opt-in check. Its finalize status is null because the opt-in is
  // already stored and delivery has nothing left to write.
  EXPECT_TRUE(q.rows[0].boolean(1));
  EXPECT_TRUE(q.rows[0].isNull(2));
}

// The opt-out waits for its confirmation: other sends are refused, and the
// delivered callback writes the opt-out with the request's source.
TEST_F(ConsentApiTest, DeferredOptOutFinalizedByDeliveredCallback) {
  storeConsent(kPhone, "in");
  HttpResponse w = send("PUT", "/consent/4155550100",
                        R"({"status":"out","source":"crm","tenant_ref":"t-9"})");
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(bodyJson(w)["consent"]["status"], "in");

  // The details of the pending opt-out travel on the queue row of its confirmation, where they
  // wait for the delivery result.
  SqlResult q = TestDatabase::get().must(
      "SELECT id, message_id, bypass_opt_in, CAST(consent_finalize_status AS CHAR), "
      "consent_finalize_source, CAST(consent_finalize_metadata AS CHAR) FROM sms_queue "
      "WHERE phone_to = ?",
      {std::string(kPhone)});
  ASSERT_EQ(q.rows.size(), 1u);
  // Both ids are kept so that the updates below can stand in for the worker.
  const std::string queueId = q.rows[0].str(0);
  const std::string messageId = q.rows[0].str(1);
  EXPECT_TRUE(q.rows[0].boolean(2));
  EXPECT_EQ(q.rows[0].str(3), "out");
  EXPECT_EQ(q.rows[0].str(4), "crm");
  Json metadata = Json::parse(q.rows[0].str(5));
  // Pins the number of keys in the stored metadata, as the consent record's count is pinned above.
  EXPECT_EQ(metadata.size(), 11u) << metadata.dump();
  EXPECT_EQ(metadata["consent_finalize_behavior"], "after_confirmation_terminal");
  EXPECT_EQ(metadata["tenant_ref"], "t-9");
  // Here a reference that was not sent is stored as an empty string, while absent audit metadata
  // stays null.
  EXPECT_EQ(metadata["user_ref"], "");
  EXPECT_TRUE(metadata["audit_metadata"].is_null());

  // The stored status is still "in", so it is the pending confirmation and not the consent row
  // that blocks this send. The message tells the two apart; the status is only required to be an
  // error.
  HttpResponse refused = send("POST", "/messages/send", R"({"to":"+14155550100","body":"hi"})");
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_EQ(bodyJson(refused)["error"],
            "This number has a pending SMS opt-out request and cannot receive additional "
            "messages.");

  // As if the worker had sent it.
  TestDatabase::get().must(
      "UPDATE sms_queue SET status = 'sent', sent_at = UTC_TIMESTAMP(6) WHERE id = ?", {queueId});
  // The callback names its message by this sid alone, so it has to equal the MessageSid posted
  // below.
  TestDatabase::get().must(
      "UPDATE sms_messages SET status = 'sent', twilio_message_sid = 'SMconfirm' WHERE id = ?",
      {messageId});
  HttpResponse callback = testing::postSignedForm(
      *app_, "/webhooks/twilio/status",
      {{"MessageSid", "SMconfirm"}, {"MessageStatus", "delivered"}});
  ASSERT_EQ(callback.status, 200) << callback.body;

  // The callback carries neither a source nor a tenant, so "crm" and "t-9" can only come from what
  // the PUT request left behind. This closes the path from the request through the queued
  // confirmation to the final opt-out.
  Json consent = bodyJson(send("GET", "/consent/4155550100"))["consent"];
  EXPECT_EQ(consent["status"], "out");
  EXPECT_EQ(consent["status_source"], "crm");
  EXPECT_EQ(consent["tenant_ref"], "t-9");
}

}  // namespace
}  // namespace lw
