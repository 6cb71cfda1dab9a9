#include "core/log.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "core/log_context.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"

namespace lw {
namespace {

TEST(LogSafe, OutsideTextLosesDataAndStaysOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      // Values go; the names of tables, columns and keys stay for the operator.
      {"Error 1062 (23000): Duplicate entry '+14155550123-body' for key 'uniq'",
       "Error 1062 (23000): Duplicate entry '...' for key 'uniq'"},
      {"Error 1062 (23000): Duplicate entry 'hello' for key 'PRIMARY'",
       "Error 1062 (23000): Duplicate entry '...' for key 'PRIMARY'"},
      {"Error 1366 (22007): Incorrect integer value: 'call_me' for column "
       "`lark_wire`.`sms_queue`.`attempts` at row 1",
       "Error 1366 (22007): Incorrect integer value: '...' for column "
       "`lark_wire`.`sms_queue`.`attempts` at row 1"},
      {"Error 1146 (42S02): Table 'lark_wire.sms_consent_numbers' doesn't exist",
       "Error 1146 (42S02): Table 'lark_wire.sms_consent_numbers' doesn't exist"},
      // Apostrophes inside words neither open a passage nor end one early.
      {"Duplicate entry 'don't call +1 415 555 0123' for key 'uniq' can't",
       "Duplicate entry '...' for key 'uniq' can't"},
      {"Error 1054 (42S22): Unknown column 'Hi there' in 'field list'",
       "Error 1054 (42S22): Unknown column '...' in '...'"},
      {"Code: 27. DB::Exception: Cannot parse input: expected '\"' before: "
       "'{\"body\":\"call me\"}\n': (at row 1)\n. (CANNOT_PARSE_INPUT) (version 23.8.1.94)",
       "Code: 27. DB::Exception: Cannot parse input: expected '...' before: '...': (at row 1) . "
       "(CANNOT_PARSE_INPUT) (version 23.8.1.94)"},
      {"number +1 (415) 555-0123 and 4155550123, not 2023 or 12-34",
       "number # and #, not 2023 or 12-34"},
      {"line one\r\nline two\ttab", "line one  line two tab"},
      {"unclosed 'quote with +14155550123 inside", "unclosed '..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logSafe(in), want) << in;

  std::string cutText = logSafe(std::string(500, 'x'), 100);
  EXPECT_EQ(cutText, std::string(100, 'x') + "...");
  // A cut inside a character leaves no half of it.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(logSafe(accents, 11), std::string(accents, 0, 10) + "...");
}

// The floor under every line, outside text or not: one call is one line,
// and a phone number in the form the service stores it never stands whole.
TEST(LineForLog, OneLineAndNoInternationalNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"apply delivery status sent\r\n2024/01/01 00:00:00 forged", "apply delivery status sent  "
                                                                    "2024/01/01 00:00:00 forged"},
      {"to +14155550123, To=%2B14155550123&x=%2b4930123456", "to #, To=#&x=#"},
      {"ends with its own line break\n", "ends with its own line break"},
      // Our own numbers stay: addresses, counts, short signed numbers.
      {"listening on http://127.0.0.1:3230; 1048576 bytes; +123456 ms",
       "listening on http://127.0.0.1:3230; 1048576 bytes; +123456 ms"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lineForLog(in), want) << in;

  testing::LogCapture capture;
  logf("status %s for %s", "sent\nforged line +14155550123", "SM1\r");
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("status sent forged line # for SM1"));
}

TEST(ThrottledLog, OneLinePerIntervalWithTheCountOfTheRest) {
  testing::LogCapture capture;
  ThrottledLog log(absl::Seconds(10));
  const absl::Time t0 = absl::FromUnixSeconds(1000);
  log.log("accept: Too many open files", t0);
  for (int i = 1; i <= 500; ++i) log.log("accept: Too many open files", t0 + absl::Milliseconds(i));
  log.log("accept: Too many open files", t0 + absl::Seconds(10));
  log.log("accept: Too many open files", t0 + absl::Seconds(11));
  log.log("accept: Too many open files", t0 + absl::Seconds(25));
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre("accept: Too many open files",
                                     "accept: Too many open files (500 more since the last line)",
                                     "accept: Too many open files (1 more since the last line)"));
}

// The JSON line: the fields in a fixed order, the time in UTC, a message
// that cannot break out of its string, and no request id when none.
TEST(JsonLogLine, FieldsInOrderAndEscaped) {
  const absl::Time at = absl::FromUnixMicros(1797379200123456);  // 2026-12-16T00:00:00.123456Z
  EXPECT_EQ(jsonLogLine(at, LogLevel::kWarn, "worker", "req-1", "said \"hi\" \\ <b>"),
            "{\"time\":\"2026-12-16T00:00:00.123456Z\",\"level\":\"warn\",\"component\":"
            "\"worker\",\"message\":\"said \\\"hi\\\" \\\\ \\u003cb\\u003e\",\"request_id\":\"req-1\"}");
  EXPECT_EQ(jsonLogLine(at, LogLevel::kError, "service", "", "x"),
            "{\"time\":\"2026-12-16T00:00:00.123456Z\",\"level\":\"error\",\"component\":"
            "\"service\",\"message\":\"x\"}");
}

TEST(RequestId, WellFormedIsShortPlainAndNoPhoneNumber) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true},
      {"0f8fad5b-d9cb-469f-a165-7a86c77e8950", true},
      // A UUID too, but with eleven digits in a row: it could hold a number.
      {"0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"req_1.2-3", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a b", false},
      {"a\"b", false},
      {"a\nb", false},
      {"caf\xC3\xA9", false},
      {"+14155550123", false},
      {"call-4155550123", false},
      {"123456-7890", true},  // six digits, then others: no phone number
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(wellFormedRequestId(id), ok) << id;
  }
  const std::string made = newRequestId();
  EXPECT_EQ(made.size(), 32u);
  EXPECT_NE(made, newRequestId());
}

// A scope sets the thread's component and request id, and its end puts the
// outer ones back; another thread sees none of it.
TEST(LogScopeTest, NestsAndStaysOnItsThread) {
  EXPECT_EQ(currentLogComponent(), "service");
  EXPECT_EQ(currentRequestId(), "");
  {
    LogScope outer("http", "req-a");
    {
      LogScope inner("worker", "req-b");
      EXPECT_EQ(currentLogComponent(), "worker");
      EXPECT_EQ(currentRequestId(), "req-b");
      std::string seen = "unset";
      std::thread([&seen] { seen = currentRequestId(); }).join();
      EXPECT_EQ(seen, "");
    }
    EXPECT_EQ(currentLogComponent(), "http");
    EXPECT_EQ(currentRequestId(), "req-a");
  }
  EXPECT_EQ(currentLogComponent(), "service");
  EXPECT_EQ(currentRequestId(), "");
}

}  // namespace
}  // namespace lw
