// Values too long for where they go: the sending and consent endpoints refuse
// them with 400 and a message of their own, and store nothing.
#include <string>
#include <vector>

#include "app/app.h"
#include "gtest/gtest.h"
#include "support/opted_in_number.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::bodyJson;
using testing::callInternal;
using testing::TestDatabase;

// Repeats a whole string, which std::string(n, c) cannot do for a character of several bytes. n
// counts pieces, not bytes: 1600 emoji give 6400 bytes. Zero or less gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Takes a literal table name, as it becomes part of the SQL text. An empty table still yields one
// row, holding 0.
int64_t count(const char* table) {
  return TestDatabase::get()
      .must(std::string("SELECT COUNT(*) AS n FROM ") + table)
      .rows[0]
      .i64("n");
}

// Starts each test with one opted-in number, +14155550100, so that a refused request to it is down
// to the value under test and not to missing consent.
class IntakeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset is the argument of makeTestApp, so the database is ready before the app is built.
    app = testing::makeTestApp(testing::resetToOneOptedInNumber());
  }
  std::unique_ptr<App> app;
};

// The body limit counts characters (code points), not bytes: 1,600 "é" (two
// bytes each) or emoji (four bytes each) are accepted, 1,601 are not.
TEST_F(IntakeLimits, SendRefusesWhatDoesNotFit) {
  const std::string tooLongBody = "message body must be at most 1600 characters";
  // Most limits are probed one past the edge, and some also at it. The error names the field the
  // value ends up in, not the key it came under: user_ref is reported as requesting_user and
  // carrier_name as carrier. The row with one emoji holds 1599 + 1 = 1600 characters in 1603 bytes
  // and is accepted.
  struct Case {
    const char* name;
    // Pasted between the "to" member and the closing brace, so it must be valid JSON members
    // without a leading comma.
    std::string fields;  // JSON members after "to"
    int wantStatus;
    std::string wantError;
  } cases[] = {
      {"1600 ASCII", R"("body":")" + std::string(1600, 'a') + R"(")", 202, ""},
      {"1601 ASCII", R"("body":")" + std::string(1601, 'a') + R"(")", 400, tooLongBody},
      {"1600 two-byte", R"("body":")" + repeat("é", 1600) + R"(")", 202, ""},
      {"1601 two-byte", R"("body":")" + repeat("é", 1601) + R"(")", 400, tooLongBody},
      {"1600 emoji", R"("body":")" + repeat("😀", 1600) + R"(")", 202, ""},
      {"1601 emoji", R"("body":")" + repeat("😀", 1601) + R"(")", 400, tooLongBody},
      {"1600 with one emoji", R"("body":")" + std::string(1599, 'a') + R"(😀")", 202, ""},
      {"from 33", R"("body":"Hi","from":")" + std::string(33, '1') + R"(")", 400,
       "from must be at most 32 characters"},
      {"source 64 multi-byte", R"("body":"Hi","source":")" + repeat("ü", 64) + R"(")", 202, ""},
      {"source 65", R"("body":"Hi","source":")" + std::string(65, 's') + R"(")", 400,
       "source must be at most 64 characters"},
      {"category 65", R"("body":"Hi","category":")" + std::string(65, 'c') + R"(")", 400,
       "category must be at most 64 characters"},
      {"metadata category 65",
       R"("body":"Hi","metadata":{"category":")" + std::string(65, 'c') + R"("})", 400,
       "category must be at most 64 characters"},
      {"requesting_app 129",
       R"("body":"Hi","requesting_app":")" + std::string(129, 'r') + R"(")", 400,
       "requesting_app must be at most 128 characters"},
      {"requesting_user 128", R"("body":"Hi","user_ref":")" + std::string(128, 'u') + R"(")",
       202, ""},
      {"requesting_user 129", R"("body":"Hi","user_ref":")" + std::string(129, 'u') + R"(")",
       400, "requesting_user must be at most 128 characters"},
      {"carrier 65", R"("body":"Hi","metadata":{"carrier":")" + std::string(65, 'k') + R"("})",
       400, "carrier must be at most 64 characters"},
      {"carrier_name 65",
       R"("body":"Hi","metadata":{"carrier_name":")" + std::string(65, 'k') + R"("})", 400,
       "carrier must be at most 64 characters"},
      {"finalize source 65",
       R"("body":"Hi","metadata":{"consent_finalize_status":"none","consent_finalize_source":")" +
           std::string(65, 'f') + R"("})",
       400, "consent_finalize_source must be at most 64 characters"},
      {"max_attempts beyond INT", R"("body":"Hi","max_attempts":2147483648)", 400,
       "max_attempts must be at most 2147483647"},
      {"max_attempts at INT's limit", R"("body":"Hi","max_attempts":2147483647)", 202, ""},
  };
  for (const Case& c : cases) {
    // Empties both tables before each request, so that the single queue row expected after a 202
    // belongs to this case and not to an earlier one.
    TestDatabase::get().must("DELETE FROM sms_queue");
    TestDatabase::get().must("DELETE FROM sms_messages");
    // The row "from 33", for instance, becomes an object with to, body and a "from" of 33 digits.
    HttpResponse w = callInternal(*app, "POST", "/api/internal/messages/send",
                                  R"({"to":"+14155550100",)" + c.fields + "}");
    EXPECT_EQ(w.status, c.wantStatus) << c.name << ": " << w.body;
    if (c.wantStatus == 202) {
      EXPECT_EQ(count("sms_queue"), 1) << c.name;
      // The checks below are for refusals; an accepted message has rows in both tables.
      continue;
    }
    EXPECT_EQ(bodyJson(w)["error"], c.wantError) << c.name;
    EXPECT_EQ(count("sms_messages"), 0) << c.name;
    EXPECT_EQ(count("sms_queue"), 0) << c.name;
    // This table is not emptied between cases, so an event left by an earlier one, accepted or
    // not, would show here as well. A value that is too long is not recorded as a validation
    // event.
    EXPECT_EQ(count("sms_validation_events"), 0) << c.name;
  }
}

// A body too long is refused before the content policy looks at it and
// before the consent lookups, on every sending route.
TEST_F(IntakeLimits, EveryRouteRefusesLongBodyFirst) {
  // Wrong in three ways at once: 18 + 1600 = 1618 characters, an embedded phone number, and a
  // recipient for whom no consent was seeded. The error that comes back therefore tells which
  // check ran first.
  const std::string body = "Call 415-555-0123 " + std::string(1600, 'a');
  // The test route is not in the list because it sends its own fixed text.
  for (const char* route : {"send", "queue", "verification", "reply"}) {
    HttpResponse w = callInternal(*app, "POST", std::string("/api/internal/messages/") + route,
                                  R"({"to":"+14155550199","body":")" + body + R"("})");
    EXPECT_EQ(w.status, 400) << route << ": " << w.body;
    EXPECT_EQ(bodyJson(w)["error"], "message body must be at most 1600 characters") << route;
  }
  EXPECT_EQ(count("sms_messages"), 0);
  // The content policy records an event when a send contains a phone number, so zero shows that
  // the length check came before it.
  EXPECT_EQ(count("sms_validation_events"), 0);
}

// Each oversized field is tried in an otherwise plain update, once per target status.
TEST_F(IntakeLimits, ConsentUpdateRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    // Follows the status member in the request, so again JSON members without a leading comma. The
    // limit on consent_text is in bytes, the others are in characters.
    std::string fields;
    std::string wantError;
  } cases[] = {
      {"source", R"("source":")" + std::string(65, 's') + R"(")",
       "source must be at most 64 characters"},
      {"user_ref", R"("user_ref":")" + std::string(129, 'u') + R"(")",
       "user_ref must be at most 128 characters"},
      {"account_ref", R"("account_ref":")" + std::string(129, 'a') + R"(")",
       "account_ref must be at most 128 characters"},
      {"tenant_ref", R"("tenant_ref":")" + std::string(129, 't') + R"(")",
       "tenant_ref must be at most 128 characters"},
      {"consent_text_version", R"("consent_text_version":")" + std::string(65, 'v') + R"(")",
       "consent_text_version must be at most 64 characters"},
      {"consent_text", R"("consent_text":")" + std::string(65536, 't') + R"(")",
       "consent_text must be at most 65535 bytes"},
  };
  // "out" is the telling one: the number starts as "in", so an update that slipped through would
  // change its row. "in" shows that the limits hold for opting in as well.
  for (const char* status : {"out", "in"}) {
    for (const Case& c : cases) {
      // %2B is the URL-encoded plus sign of the number.
      HttpResponse w = callInternal(*app, "PUT", "/api/internal/consent/%2B14155550100",
                                    std::string(R"({"status":")") + status + R"(",)" +
                                        c.fields + "}");
      EXPECT_EQ(w.status, 400) << status << " " << c.name << ": " << w.body;
      EXPECT_EQ(bodyJson(w)["error"], c.wantError) << c.name;
    }
  }
  // Read once, after all twelve requests (six fields, two statuses); a change made by one of the
  // "out" requests would have to be undone to go unnoticed.
  SqlResult row = TestDatabase::get().must(
      "SELECT status, status_source FROM sms_consent_numbers WHERE phone_e164 = '+14155550100'");
  EXPECT_EQ(row.rows[0].str("status"), "in") << "unchanged";
  // A refused update must not queue a confirmation text either.
  EXPECT_EQ(count("sms_queue"), 0);
  // At the limit it is written.
  HttpResponse w = callInternal(
      *app, "PUT", "/api/internal/consent/%2B14155550100",
      R"({"status":"none","send_confirmation":false,"source":")" + repeat("ß", 64) + R"("})");
  // 64 "ß" take 128 bytes in UTF-8 but are 64 characters, so this source is exactly at its limit.
  // No confirmation is asked for, which keeps the request to the consent change.
  EXPECT_EQ(w.status, 200) << w.body;
}

// The operator's name goes into the audit trail and the queue row: one too
// long is refused before anything changes.
TEST_F(IntakeLimits, OperatorNameTooLong) {
  // One character over the limit of 128.
  const std::string longName(129, 'o');
  // The name can arrive in two ways, and both are tried: three of the requests carry it in this
  // header, the delete and clear requests as performed_by in the body. The error calls it "actor"
  // in either case.
  const std::vector<Header> actor = {{"X-Lark-Wire-Actor", longName}};
  // Used again further down for the requests with a long reason.
  struct Case {
    const char* method;
    std::string target, body;
    std::vector<Header> headers;
  } cases[] = {
      {"POST", "/api/internal/queue/q1/retry", "", actor},
      {"POST", "/api/internal/queue/q1/mark-pending-retry", "", actor},
      {"POST", "/api/internal/queue/retry-stuck", "", actor},
      {"DELETE", "/api/internal/queue/q1", R"({"performed_by":")" + longName + R"("})", {}},
      {"POST", "/api/internal/queue/clear", R"({"ids":["q1"],"performed_by":")" + longName +
                                                R"("})",
       {}},
  };
  // No queue item q1 is seeded, so the 400 has to be given without finding the item first.
  for (const Case& c : cases) {
    HttpResponse w = callInternal(*app, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(w.status, 400) << c.method << " " << c.target << ": " << w.body;
    EXPECT_EQ(bodyJson(w)["error"], "actor must be at most 128 characters") << c.target;
  }
  // The name is checked before the audit row is written, so no trace of the five requests remains.
  EXPECT_EQ(count("sms_queue_actions"), 0);

  // One byte over; unlike the name, the reason is measured in bytes.
  const std::string longReason(65536, 'r');
  // The temporary list lives until the loop ends, so the reference to its elements stays valid.
  // These requests name no operator, so the reason is the value that gets them refused.
  for (const Case& c : {Case{"DELETE", "/api/internal/queue/q1",
                             R"({"reason":")" + longReason + R"("})", {}},
                        Case{"POST", "/api/internal/queue/clear",
                             R"({"ids":["q1"],"reason":")" + longReason + R"("})", {}}}) {
    HttpResponse w = callInternal(*app, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(w.status, 400) << c.method << " " << c.target << ": " << w.body;
    EXPECT_EQ(bodyJson(w)["error"], "reason must be at most 65535 bytes") << c.target;
  }
}

}  // namespace
}  // namespace lw
