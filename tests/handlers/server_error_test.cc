// A database that fails: every handler answers 500 with a text of its own,
// never the database's, and keeps no Idempotency-Key answer for it.
#include <string>

#include "app/app.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::testing::HasSubstr;
using testing::callInternal;
using testing::TestDatabase;

TEST(ServerErrors, CarryNoDatabaseText) {
  // A database of its own whose tables go missing.
  std::unique_ptr<TestDatabase> db = TestDatabase::createMigrated();
  Config cfg = testing::testConfig();
  cfg.databaseDsn = db->dsn();
  std::unique_ptr<App> app = testing::makeTestApp(cfg);
  ASSERT_TRUE(app);
  for (const char* table : {"sms_consent_numbers", "sms_queue", "sms_messages",
                            "sms_tmobile_usage_events", "sms_carrier_daily_usage",
                            "sms_delivery_events"}) {
    db->must(std::string("RENAME TABLE ") + table + " TO gone_" + table);
  }

  struct Case {
    const char* method;
    std::string target, body;
  } cases[] = {
      {"POST", "/api/internal/messages/send", R"({"to":"+14155550100","body":"Hi"})"},
      {"POST", "/api/internal/messages/verification", R"({"to":"+14155550100","body":"Hi"})"},
      {"POST", "/api/internal/messages/test", R"({"to":"+14155550100"})"},
      {"GET", "/api/internal/consent/%2B14155550100", ""},
      {"GET", "/api/internal/consent", ""},
      {"PUT", "/api/internal/consent/%2B14155550100", R"({"status":"in"})"},
      {"GET", "/api/internal/queue", ""},
      {"GET", "/api/internal/queue/abc", ""},
      {"POST", "/api/internal/queue/abc/retry", ""},
      {"DELETE", "/api/internal/queue/abc", ""},
      {"POST", "/api/internal/queue/retry-stuck", "{}"},
      {"POST", "/api/internal/queue/clear", "{}"},
      {"GET", "/api/internal/messages/outbound", ""},
      {"GET", "/api/internal/messages/abc", ""},
      {"GET", "/api/internal/deliveries", ""},
      {"GET", "/api/internal/errors/recent", ""},
      {"GET", "/api/internal/usage/tmobile", ""},
      {"GET", "/api/internal/limits", ""},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    HttpResponse w = callInternal(*app, c.method, c.target, c.body,
                                  {{"Idempotency-Key", std::string("k-") + c.target}});
    const std::string name = std::string(c.method) + " " + c.target;
    EXPECT_EQ(w.status, 500) << name << ": " << w.body;
    EXPECT_EQ(w.body, "{\"error\":\"internal server error\"}\n") << name;
  }
  // The cause is in the log for the operator.
  std::string logged;
  for (const std::string& line : logs.lines()) logged += line + "\n";
  EXPECT_THAT(logged, HasSubstr("sms_consent_numbers"));
  // Answers of 500 are not kept: a retry runs afresh.
  EXPECT_EQ(db->must("SELECT COUNT(*) FROM sms_idempotency_keys").rows[0].i64(0), 0);
}

}  // namespace
}  // namespace lw
