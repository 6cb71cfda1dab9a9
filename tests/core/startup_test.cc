// The binary's start-up and stop, run as a child process.
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "nlohmann/json.hpp"
#include "gtest/gtest.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::ServiceProcess;
using testing::TestDatabase;

std::map<std::string, std::string> baseEnv(const std::string& dsn) {
  return {{"LARK_WIRE_INTERNAL_API_TOKEN", "startup-test-token-0123456789abcdef0123"},
          {"LARK_WIRE_MARIADB_DSN", dsn},
          {"LARK_WIRE_PORT", "0"},
          {"LARK_WIRE_TWILIO_API_BASE_URL", "http://127.0.0.1:9"}};
}

struct RefusalCase {
  std::string name;
  std::map<std::string, std::string> overrides;
  std::string line;  // expected log line after the date and time
  std::string secret;  // must not appear in the log
};

TEST(Startup, RefusesToRun) {
  const std::string dsn = TestDatabase::get().dsn();
  const RefusalCase cases[] = {
      {"token missing", {{"LARK_WIRE_INTERNAL_API_TOKEN", ""}},
       "LARK_WIRE_INTERNAL_API_TOKEN is required", ""},
      {"token blank", {{"LARK_WIRE_INTERNAL_API_TOKEN", "  \t "}},
       "LARK_WIRE_INTERNAL_API_TOKEN is required", ""},
      // One character short of the least: refused without being echoed.
      {"token short", {{"LARK_WIRE_INTERNAL_API_TOKEN", "guessable-token-0123456789abcde"}},
       "LARK_WIRE_INTERNAL_API_TOKEN must be at least 32 characters", "guessable"},
      {"unusable DSN", {{"LARK_WIRE_MARIADB_DSN", "u:hunter2@tcp(127.0.0.1:1)/db?bogus=1"}},
       "open database: invalid DSN: unsupported parameter \"bogus\"", "hunter2"},
      {"DSN without a slash", {{"LARK_WIRE_MARIADB_DSN", "u:hunter2@tcp(127.0.0.1:1)"}},
       "open database: invalid DSN", "hunter2"},
      {"unreachable database", {{"LARK_WIRE_MARIADB_DSN", "u:hunter2@tcp(127.0.0.1:1)/db"}},
       "connect database: ", "hunter2"},
      // Settings that do not parse or contradict each other, named with the
      // form they accept; the value is not repeated.
      {"port not a number", {{"LARK_WIRE_PORT", "hunter2"}},
       "invalid setting: LARK_WIRE_PORT must be a whole number from 0 to 65535", "hunter2"},
      {"account only", {{"TWILIO_ACCOUNT_SID", "AChunter2"}, {"TWILIO_SENDER_NUMBER", "+15550000000"}},
       "invalid setting: TWILIO_AUTH_TOKEN must be set together with the other of "
       "TWILIO_ACCOUNT_SID and TWILIO_AUTH_TOKEN (both, or neither)", "hunter2"},
      {"token only", {{"TWILIO_AUTH_TOKEN", "hunter2"}, {"TWILIO_SENDER_NUMBER", "+15550000000"}},
       "invalid setting: TWILIO_ACCOUNT_SID must be set together with", "hunter2"},
  };
  for (const RefusalCase& c : cases) {
    auto env = baseEnv(dsn);
    for (const auto& [k, v] : c.overrides) env[k] = v;
    ServiceProcess p(env);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.waitExit(), 1) << c.name << ": " << p.log();
    EXPECT_NE(p.log().find(c.line), std::string::npos) << c.name << ": " << p.log();
    // Every line starts with the local date and time.
    EXPECT_TRUE(p.log().size() > 20 && p.log()[4] == '/' && p.log()[7] == '/' &&
                p.log()[10] == ' ' && p.log()[13] == ':' && p.log()[19] == ' ')
        << c.name << ": " << p.log();
    if (!c.secret.empty()) {
      EXPECT_EQ(p.log().find(c.secret), std::string::npos) << c.name;
    }
  }
}

// The line comes before the database is touched, so an unreachable one
// keeps each case short.
TEST(Startup, SaysWhenEverySendWillFail) {
  const std::string noCredentials = "every send will fail with \"Twilio credentials are not configured\"";
  const std::string noSender = "sends without their own sender number will fail";
  struct Case {
    std::string name;
    std::map<std::string, std::string> twilio;
    std::string line;  // empty: neither line
  };
  const Case cases[] = {
      // Only one of the two credentials is refused before this line
      // (Startup.RefusesToRun).
      {"nothing set", {}, noCredentials},
      {"no sender", {{"TWILIO_ACCOUNT_SID", "ACx"}, {"TWILIO_AUTH_TOKEN", "tok"}}, noSender},
      {"sender number",
       {{"TWILIO_ACCOUNT_SID", "ACx"}, {"TWILIO_AUTH_TOKEN", "tok"},
        {"TWILIO_SENDER_NUMBER", "+15550000000"}},
       ""},
      {"messaging service",
       {{"TWILIO_ACCOUNT_SID", "ACx"}, {"TWILIO_AUTH_TOKEN", "tok"},
        {"TWILIO_MESSAGING_SERVICE_SID", "MGx"}},
       ""},
  };
  for (const Case& c : cases) {
    auto env = baseEnv("u@tcp(127.0.0.1:1)/db");
    env.insert(c.twilio.begin(), c.twilio.end());
    ServiceProcess p(env);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.waitExit(), 1) << c.name << ": " << p.log();
    for (const std::string& line : {noCredentials, noSender}) {
      EXPECT_EQ(p.log().find(line) != std::string::npos, line == c.line) << c.name << ": " << p.log();
    }
  }
}

// Without the public base URL the signature follows the Host header, and
// the start says so; with it, nothing is said. An unreachable database
// keeps each run short: the line comes before it is touched.
TEST(Startup, SaysWhenWebhookSignaturesFollowTheHostHeader) {
  const std::string line = "LARK_WIRE_PUBLIC_BASE_URL is not set: Twilio webhook signatures are "
                           "checked against the URL each request's Host header names";
  for (const std::string base : {"", "https://lark.example.com"}) {
    auto env = baseEnv("u@tcp(127.0.0.1:1)/db");
    if (!base.empty()) env["LARK_WIRE_PUBLIC_BASE_URL"] = base;
    ServiceProcess p(env);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.waitExit(), 1) << p.log();
    EXPECT_EQ(p.log().find(line) != std::string::npos, base.empty()) << base << ": " << p.log();
  }
}

// LARK_WIRE_LOG_FORMAT=json: every line one JSON object with the time,
// level, component and message; the refusal that ends the start is an
// error, and a number in a line stays masked.
TEST(Startup, JsonLogLines) {
  auto env = baseEnv("u:hunter2@tcp(127.0.0.1:1)/db");
  env["LARK_WIRE_LOG_FORMAT"] = "json";
  env["TWILIO_SENDER_NUMBER"] = "+15550001234";
  ServiceProcess p(env);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.waitExit(), 1) << p.log();
  std::vector<std::string> lines = absl::StrSplit(p.log(), '\n', absl::SkipEmpty());
  ASSERT_GE(lines.size(), 2u) << p.log();
  for (const std::string& line : lines) {
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line;
    for (const char* field : {"time", "level", "component", "message"}) {
      EXPECT_TRUE(object.contains(field) && object[field].is_string()) << field << ": " << line;
    }
    EXPECT_TRUE(object["time"].get<std::string>().ends_with("Z")) << line;
    EXPECT_EQ(object["component"], "service") << line;
  }
  nlohmann::json last = nlohmann::json::parse(lines.back());
  EXPECT_EQ(last["level"], "error");
  EXPECT_TRUE(last["message"].get<std::string>().starts_with("connect database: ")) << lines.back();
  EXPECT_EQ(p.log().find("hunter2"), std::string::npos);
  EXPECT_EQ(p.log().find("5550001234"), std::string::npos);
}

TEST(Startup, RefusesNewerSchema) {
  auto db = TestDatabase::createEmpty();
  db->must(
      "CREATE TABLE sms_schema_versions (version INT PRIMARY KEY, name VARCHAR(128) NOT NULL, "
      "applied_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6))");
  db->must("INSERT INTO sms_schema_versions(version, name) VALUES (5, 'future')");
  ServiceProcess p(baseEnv(db->dsn()));
  EXPECT_EQ(p.waitExit(), 1) << p.log();
  EXPECT_NE(p.log().find("database migration failed: database schema version 5 is newer than "
                         "binary supports 4"),
            std::string::npos)
      << p.log();
}

TEST(Startup, ServesHealthAndStopsCleanly) {
  auto db = TestDatabase::createEmpty();
  // Port 0: the service listens on a port the kernel picks, read back from
  // the child's open sockets.
  ServiceProcess p(baseEnv(db->dsn()));
  ASSERT_TRUE(p.waitForLog("lark-wire listening on http://127.0.0.1:0")) << p.log();
  int port = p.listeningPort();
  ASSERT_GT(port, 0) << p.log();
  std::string raw;
  for (int i = 0; i < 100 && testing::statusOf(raw) == 0; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raw = testing::rawExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(testing::statusOf(raw), 200) << raw;
  EXPECT_NE(raw.find("{\"schema_version\":4,\"service\":\"lark-wire\",\"status\":\"ok\"}\n"),
            std::string::npos) << raw;
  for (int v = 1; v <= 4; ++v) {
    EXPECT_NE(p.log().find(absl::StrCat("applied sms schema migration ", v, ": ")),
              std::string::npos);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0) << p.log();
}

}  // namespace
}  // namespace lw
