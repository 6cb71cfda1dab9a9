// Outside text on each known way into the log, driven through the HTTP
// front against a database made to fail, and through a message list lookup
// that cannot reach Twilio: the lines keep the operator's clues (what
// failed, which table or key, which host) and lose the data (the phone
// number, the body, the values the database quotes), and none breaks in
// two.
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/http_client.h"
#include "core/text.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"
#include "twilio/twilio_client.h"

namespace lw {
namespace {

using testing::TestDatabase;

constexpr char kPhone[] = "+14155550100";
constexpr char kBody[] = "Meet me at noon";

// A database of its own, so the traps below reach no other test.
class LogRedactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::createMigrated();
    Config cfg = testing::testConfig();
    cfg.databaseDsn = db_->dsn();
    app_ = testing::makeTestApp(cfg);
    ASSERT_NE(app_, nullptr);
  }

  // Every line logged while `act` runs, each checked for what must never
  // be there, joined for the caller's own checks.
  template <typename Act>
  std::string loggedWhile(Act act) {
    testing::LogCapture capture;
    act();
    std::string all;
    for (const std::string& line : capture.lines()) {
      EXPECT_FALSE(hasControlChar(line)) << line;
      for (const char* data : {"4155550100", "5550100", "Meet me", "noon"}) {
        EXPECT_EQ(line.find(data), std::string::npos) << data << " in: " << line;
      }
      all += line + "\n";
    }
    return all;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<App> app_;
};

// MariaDB quotes the duplicate value: here the sender's number and the
// text of an inbound message.
TEST_F(LogRedactionTest, DuplicateKeyOn500) {
  db_->must("CREATE TABLE log_trap (v VARCHAR(255) PRIMARY KEY)");
  db_->must(std::string("INSERT INTO log_trap VALUES ('") + kPhone + " " + kBody + "')");
  db_->must(
      "CREATE TRIGGER log_trap_inbound BEFORE INSERT ON sms_messages FOR EACH ROW "
      "INSERT INTO log_trap VALUES (CONCAT(NEW.phone_from, ' ', NEW.body))");
  std::string logged = loggedWhile([&] {
    HttpResponse w = testing::postSignedForm(
        *app_, "/webhooks/twilio/inbound",
        {{"MessageSid", "SMdup1"}, {"From", kPhone}, {"To", "+15550000000"}, {"Body", kBody}});
    EXPECT_EQ(w.status, 500) << w.body;
  });
  EXPECT_NE(logged.find("Duplicate entry '...' for key 'PRIMARY'"), std::string::npos) << logged;
}

// A value the column cannot take: MariaDB quotes it whole, body and all.
TEST_F(LogRedactionTest, ConversionErrorOn500) {
  db_->must("INSERT INTO sms_consent_numbers (phone_e164, status) VALUES (?, 'in')", {kPhone});
  db_->must("CREATE TABLE log_trap (n INT)");
  db_->must(
      "CREATE TRIGGER log_trap_queue BEFORE INSERT ON sms_queue FOR EACH ROW "
      "INSERT INTO log_trap VALUES (CONCAT(NEW.body, ' ', NEW.phone_to))");
  std::string logged = loggedWhile([&] {
    HttpResponse w = testing::callInternal(
        *app_, "POST", "/api/internal/messages/send",
        std::string(R"({"to":")") + kPhone + R"(","body":")" + kBody + R"("})");
    EXPECT_EQ(w.status, 500) << w.body;
  });
  EXPECT_NE(logged.find("Incorrect integer value: '...' for column"), std::string::npos)
      << logged;
}

// A status callback whose MessageStatus carries a line break before a
// forged log line; the database then fails to apply it, and the failure
// names the status: on one line, the break a blank.
TEST_F(LogRedactionTest, LineBreakInMessageStatus) {
  db_->must(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status, source, "
      "twilio_message_sid) VALUES ('m-log', 'outbound', '+15550000000', ?, ?, 'sent', 'api', "
      "'SMlog1')",
      {kPhone, kBody});
  db_->must("RENAME TABLE sms_queue TO gone_sms_queue");
  std::string logged = loggedWhile([&] {
    HttpResponse w = testing::postSignedForm(
        *app_, "/webhooks/twilio/status",
        {{"MessageSid", "SMlog1"}, {"MessageStatus", "delivered\r\n2024/01/01 forged"},
         {"To", kPhone}});
    EXPECT_EQ(w.status, 200) << w.body;
  });
  EXPECT_NE(logged.find("delivered  2024/01/01 forged"), std::string::npos) << logged;
}

// The message list lookup when Twilio cannot be reached: the error the
// worker logs names Twilio's host and path, never the number looked up
// (the lookup's query is To=%2B1...).
TEST(LogRedaction, FailedListLookupNamesNoNumber) {
  testing::ReservedPort refused;
  Config cfg = testing::testConfig();
  cfg.twilioApiBaseUrl = "http://127.0.0.1:" + std::to_string(refused.port());
  HttpClient http(absl::Seconds(2));
  TwilioClient twilio(cfg, http);
  StatusOr<std::vector<TwilioListedMessage>> found =
      twilio.listCandidates(kPhone, "", absl::Now() - absl::Minutes(1));
  ASSERT_FALSE(found.ok());
  const std::string text = errorText(found.status());
  EXPECT_NE(text.find("/Messages.json"), std::string::npos) << text;
  for (const char* leak : {"4155550100", "?", "To=", "authtoken"}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in: " << text;
  }
}

}  // namespace
}  // namespace lw
