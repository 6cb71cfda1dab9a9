#include "core/log.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"

namespace lw {
namespace {

TEST(LogSafe, OutsideTextLosesDataAndStaysOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Error 1062 (23000): Duplicate entry '+14155550123-body' for key 'uniq'",
       "Error 1062 (23000): Duplicate entry '...' for key '...'"},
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

}  // namespace
}  // namespace lw
