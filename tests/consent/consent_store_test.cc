/*
 * Checks how consent writes for a phone number change its stored record, what a read then reports,
 * and which rows reach the ClickHouse mirror. The fixture builds real stores over the test
 * database and points the mirror at a local recording server, so a write can be followed both
 * through a later read and through the posted insert. Most checks write with set or write and read
 * back with record, which also covers computed keys such as can_send_sms. The send decision is
 * tested apart from the database, on columns filled in by hand.
 */
#include "consent/consent_store.h"

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "consent/consent_errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/recording_http_server.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::lw::testing::RecordingHttpServer;
using ::lw::testing::TestDatabase;
using ::testing::HasSubstr;

// Tests can share this number because SetUp resets the database before each of them.
constexpr char kPhone[] = "+14155550100";

class ConsentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before the stores are built, so they start on a database without rows from an
    // earlier test.
    TestDatabase::get().reset();
    Config cfg = testing::testConfig();
    // The URL has to be in the config before Stores is constructed from it, or the mirror's
    // inserts would not go to the recording server.
    cfg.clickHouseBaseUrl = clickhouse_.url();
    stores_ = std::make_unique<testing::Stores>(cfg);
  }

  ConsentStore& store() { return stores_->consent; }

  // Reads through record, the same path for a stored number and an unknown one. A failed read is
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
  // test goes on with a null Json.
  Json consent(const std::string& phone = kPhone) {
    StatusOr<Json> c = store().record(phone);
    EXPECT_TRUE(c.ok()) << errorText(c.status());
    return c.ok() ? *c : Json();
  }

  // Lines of the mirrored inserts (the schema statements have none), once
  // the mirror has sent what was queued.
  std::vector<std::string> mirroredRows() {
    // Mirroring is queued apart from the write, so without this wait a row could be missed, or a
    // check for no rows could pass too early.
    EXPECT_TRUE(stores_->mirror.flush(absl::Seconds(30)));
    std::vector<std::string> out;
    for (const auto& r : clickhouse_.requests()) {
      // One insert body may carry several rows, one per line. Skipping empty pieces drops the one
      // after a trailing newline.
      for (absl::string_view line : absl::StrSplit(r.body, '\n', absl::SkipEmpty())) {
        out.emplace_back(line);
      }
    }
    // The list is cumulative over the test: a second call returns the earlier rows again, so an
    // unchanged size means that nothing new was mirrored.
    return out;
  }

  // Declared before stores_ so that it is destroyed after it: the mirror inside the stores never
  // outlives the server it posts to.
  RecordingHttpServer clickhouse_;
  std::unique_ptr<testing::Stores> stores_;
};

absl::Time parsed(const Json& v) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, v.get<std::string>(), &t, &err)) << v;
  return t;
}

TEST_F(ConsentStoreTest, UnknownNumberReadsAsDefaultRecord) {
  // Taken before the read, to show that the default record's times are made at the read and are
  // not some fixed value.
  const absl::Time before = absl::Now();
  Json c = consent("+14155550999");
  // The whole key set is pinned: the 11 keys checked by value below and the 12 that must be null
  // make 23. A new key in the response has to be added here too.
  EXPECT_EQ(c.size(), 23u);
  EXPECT_EQ(c["phone_number"], "+14155550999");
  EXPECT_EQ(c["phone_e164"], "+14155550999");
  EXPECT_EQ(c["status"], "none");
  EXPECT_EQ(c["status_source"], "default");
  EXPECT_EQ(c["manually_opted_out"], false);
  EXPECT_EQ(c["can_send_sms"], false);
  EXPECT_EQ(c["blocked_reason"], "not_opted_in");
  EXPECT_EQ(c["required_user_action"],
            "User must enable SMS messaging in settings before messages can be sent.");
  EXPECT_EQ(c["created_at"], c["last_status_change_at"]);
  EXPECT_EQ(c["updated_at"], c["last_status_change_at"]);
  EXPECT_GE(parsed(c["created_at"]), before);
  for (const char* key : {"opt_out_source", "opt_in_source", "last_inbound_message_sid",
                          "last_keyword", "opt_in_at", "opt_out_at", "user_ref", "account_ref",
                          "tenant_ref", "consent_text_version", "consent_text",
                          "audit_metadata"}) {
    EXPECT_TRUE(c[key].is_null()) << key;
  }
  // Reading an unknown number must not count as a consent change, so nothing is mirrored.
  EXPECT_TRUE(mirroredRows().empty());
}

// The lock is decided before the status: "in" with the lock is still refused, with the manual
// opt-out reason. Without the lock only "in" may send, and "out" gets the same not_opted_in answer
// as "none".
TEST(ConsentResponse, EligibilityDecision) {
  const struct {
    std::string status;
    bool locked;
    bool canSend;
    std::string reason;
    std::string action;
    std::string blocked;
  } cases[] = {
      {"in", false, true, "", "", ""},
      {"in", true, false, "manual_sms_opt_out", kActionTextStart, kManualSmsOptOutText},
      {"out", true, false, "manual_sms_opt_out", kActionTextStart, kManualSmsOptOutText},
      {"out", false, false, "not_opted_in", kActionEnableSms, kNotOptedInText},
      {"none", false, false, "not_opted_in", kActionEnableSms, kNotOptedInText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.locked ? " locked" : ""));
    ConsentColumns cols;
    cols.status = c.status;
    cols.manuallyOptedOut = c.locked;
    Json r = consentResponse(kPhone, cols);
    EXPECT_EQ(r["can_send_sms"], c.canSend);
    EXPECT_EQ(r["blocked_reason"], c.reason);
    EXPECT_EQ(r["required_user_action"], c.action);
    // Error text and error kind exist only for refusals, so the sendable case ends here, after its
    // reason and action were found to be empty strings.
    if (c.canSend) continue;
    ConsentEligibility e{c.status, c.locked, false, c.reason, c.action};
    EXPECT_EQ(blockedErrorText(e), c.blocked);
    EXPECT_TRUE(isKind(blockedError(e),
                       c.locked ? ErrorKind::kManualSmsOptOut : ErrorKind::kNotOptedIn));
  }
}

TEST_F(ConsentStoreTest, EligibilityCopiesTheRecord) {
  // Uses write, which takes the lock as given. A set of "in" clears the lock, so it could not
  // produce this opted-in but locked record.
  ASSERT_TRUE(store()
                  .write({.phone = kPhone,
                          .status = "in",
                          .source = "manual_sms_keyword",
                          .manualOptOut = true,
                          .optOutSource = "x"})
                  .ok());
  StatusOr<ConsentEligibility> e = store().eligibility(kPhone);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, "in");
  EXPECT_TRUE(e->manuallyOptedOut);
  EXPECT_FALSE(e->canSendSms);
  EXPECT_EQ(e->blockedReason, "manual_sms_opt_out");
  EXPECT_EQ(e->requiredUserAction, kActionTextStart);
}

// One step of a consent history and what the record must show after it.
struct WriterStep {
  std::string name;
  std::function<Status(ConsentStore&)> write;
  // Keys left out are not checked at this step; nullptr demands a null.
  Json want;  // keys checked after the write
};

TEST_F(ConsentStoreTest, WritersKeepOrReplaceLockAndStickyColumns) {
  const Json audit = {{"by", "ops"}};
  // The steps form one history of a single number, so their order matters. For example, "SM1" from
  // the second step is still expected in the fourth, which passes no SID of its own.
  const std::vector<WriterStep> steps = {
      {"api opt-in with references",
       [&](ConsentStore& s) {
         return s.set({.phone = kPhone,
                       .status = "in",
                       .source = "api",
                       .userRef = "u1",
                       .accountRef = "a1",
                       .tenantRef = "t1",
                       .textVersion = "v1",
                       .text = "I agree",
                       .audit = audit});
       },
       {{"status", "in"},
        {"status_source", "api"},
        {"manually_opted_out", false},
        {"opt_in_source", "api"},
        {"opt_out_source", nullptr},
        {"user_ref", "u1"},
        {"account_ref", "a1"},
        {"tenant_ref", "t1"},
        {"consent_text_version", "v1"},
        {"consent_text", "I agree"},
        {"audit_metadata", audit},
        {"can_send_sms", true}}},
      {"inbound opt-out keyword sets the lock and erases references",
       [&](ConsentStore& s) {
         return s.write({.phone = kPhone,
                         .status = "out",
                         .source = "manual_sms_keyword",
                         .audit = Json{{"keyword", "STOP"}},
                         .manualOptOut = true,
                         .optOutSource = "manual_sms_keyword",
                         .lastInboundSid = "SM1",
                         .lastKeyword = "STOP"});
       },
       {{"status", "out"},
        {"manually_opted_out", true},
        {"opt_out_source", "manual_sms_keyword"},
        {"opt_in_source", "api"},
        {"last_inbound_message_sid", "SM1"},
        {"last_keyword", "STOP"},
        {"user_ref", nullptr},
        {"account_ref", nullptr},
        {"tenant_ref", nullptr},
        {"consent_text_version", nullptr},
        {"consent_text", nullptr},
        {"blocked_reason", "manual_sms_opt_out"}}},
      {"api write of none leaves the lock and sources alone",
       [&](ConsentStore& s) {
         // References and audit belong to the latest write: "u2" is stored, and the STOP audit
         // becomes null because none is passed here.
         return s.set({.phone = kPhone, .status = "none", .source = "api", .userRef = "u2"});
       },
       {{"status", "none"},
        {"status_source", "api"},
        {"manually_opted_out", true},
        {"opt_out_source", "manual_sms_keyword"},
        {"opt_in_source", "api"},
        {"last_inbound_message_sid", "SM1"},
        {"last_keyword", "STOP"},
        {"user_ref", "u2"},
        {"audit_metadata", nullptr}}},
      {"twilio 21610 replaces the opt-out source and keeps the SID",
       [&](ConsentStore& s) {
         // Without a lastInboundSid the stored "SM1" stays, while "u2" is erased because this
         // write names no user.
         return s.write({.phone = kPhone,
                         .status = "out",
                         .source = "manual_sms_keyword",
                         .audit = Json{{"code", "21610"}},
                         .manualOptOut = true,
                         .optOutSource = "twilio_21610",
                         .lastKeyword = "STOP"});
       },
       {{"status", "out"},
        {"manually_opted_out", true},
        {"opt_out_source", "twilio_21610"},
        {"last_inbound_message_sid", "SM1"},
        {"user_ref", nullptr}}},
      {"plain write of in clears the lock and records the opt-in source",
       [&](ConsentStore& s) {
         // Opting in replaces only the opt-in source; the last opt-out source remains as a trace
         // of the earlier refusal.
         return s.set({.phone = kPhone, .status = "in", .source = "support"});
       },
       {{"status", "in"},
        {"manually_opted_out", false},
        {"opt_in_source", "support"},
        {"opt_out_source", "twilio_21610"},
        {"can_send_sms", true}}},
      {"inbound opt-in keyword",
       [&](ConsentStore& s) {
         // An empty audit object must read back as an object, distinct from the null of a write
         // without audit.
         return s.write({.phone = kPhone,
                         .status = "in",
                         .source = "manual_sms_keyword",
                         .audit = Json::object(),
                         .manualOptOut = false,
                         .optInSource = "manual_sms_keyword",
                         .lastInboundSid = "SM2",
                         .lastKeyword = "START"});
       },
       {{"status", "in"},
        {"manually_opted_out", false},
        {"opt_in_source", "manual_sms_keyword"},
        {"last_inbound_message_sid", "SM2"},
        {"last_keyword", "START"},
        {"audit_metadata", Json::object()}}},
  };
  for (const WriterStep& step : steps) {
    SCOPED_TRACE(step.name);
    // A failed write ends the test, since later steps expect the state this one leaves.
    ASSERT_TRUE(step.write(store()).ok());
    Json c = consent();
    for (const auto& [key, value] : step.want.items()) EXPECT_EQ(c[key], value) << key;
  }
}

TEST_F(ConsentStoreTest, RepeatedWriteMovesTimestamps) {
  ASSERT_TRUE(store().set({.phone = kPhone, .status = "out", .source = "api"}).ok());
  Json first = consent();
  EXPECT_TRUE(first["opt_in_at"].is_null());
  // Keeps the two writes apart in time; with equal timestamps the strict comparisons below would
  // fail.
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_TRUE(store().set({.phone = kPhone, .status = "out", .source = "api"}).ok());
  Json second = consent();
  EXPECT_EQ(second["created_at"], first["created_at"]);
  // Writing "out" over "out" still counts as a fresh change and moves all three times, while
  // created_at stays.
  for (const char* key : {"last_status_change_at", "updated_at", "opt_out_at"}) {
    EXPECT_GT(parsed(second[key]), parsed(first[key])) << key;
  }
  EXPECT_TRUE(second["opt_in_at"].is_null());

  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_TRUE(store().set({.phone = kPhone, .status = "in", .source = "api"}).ok());
  Json third = consent();
  EXPECT_EQ(third["opt_out_at"], second["opt_out_at"]);  // kept
  EXPECT_FALSE(third["opt_in_at"].is_null());
}

TEST_F(ConsentStoreTest, AuditMetadataThatIsNotJsonReadsAsString) {
  // Creates the row with valid JSON first, so that the UPDATE below has something to change.
  ASSERT_TRUE(store()
                  .set({.phone = kPhone, .status = "in", .source = "api", .audit = Json::object()})
                  .ok());
  // The JSON column refuses bad text unless its check is off for the
  // session: a connection of its own, closed here, never one of the pool's.
  StatusOr<Dsn> dsn = parseDsn(TestDatabase::get().dsn());
  ASSERT_TRUE(dsn.ok());
  StatusOr<std::unique_ptr<Conn>> conn = Conn::open(*dsn);
  ASSERT_TRUE(conn.ok()) << errorText(conn.status());
  ASSERT_TRUE((*conn)->execText("SET SESSION check_constraint_checks = 0").ok());
  ASSERT_TRUE((*conn)
                  ->exec("UPDATE sms_consent_numbers SET audit_metadata = ? WHERE phone_e164 = ?",
                         {std::string("{not json"), std::string(kPhone)})
                  .ok());
  // Destroys the connection, and with it the session setting, before the store reads the row.
  conn->reset();
  // Unparseable text must come back as a plain string instead of making the whole read fail.
  EXPECT_EQ(consent()["audit_metadata"], "{not json");
}

TEST_F(ConsentStoreTest, SuccessfulWriteIsMirroredFailedWriteIsNot) {
  ASSERT_TRUE(store()
                  .set({.phone = kPhone,
                        .status = "out",
                        .source = "api",
                        .audit = Json{{"why", "<asked>"}}})
                  .ok());
  std::vector<std::string> rows = mirroredRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], HasSubstr(R"("activity":"consent_updated")"));
  EXPECT_THAT(rows[0], HasSubstr(R"("metadata":"{\"why\":\"\\u003casked\\u003e\"}")"));
  EXPECT_THAT(rows[0], HasSubstr(R"("phone_e164":"+14155550100","source":"api","status":"out")"));

  // A status outside the column's enumeration fails in strict mode.
  Status bad = store().set({.phone = kPhone, .status = "maybe", .source = "api"});
  EXPECT_FALSE(bad.ok());
  // Still the one row of the first write, so the refused write queued nothing.
  EXPECT_EQ(mirroredRows().size(), 1u);
  EXPECT_EQ(consent()["status"], "out");
}

}  // namespace
}  // namespace lw
