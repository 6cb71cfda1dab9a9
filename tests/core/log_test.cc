#include "core/log.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"

namespace lw {
namespace {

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
