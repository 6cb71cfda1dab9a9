#include "handlers/failure.h"

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"

namespace lw {
namespace {

TEST(WriteFailure, BusyIs503AndTheRestAnInternalError) {
  testing::LogCapture logs;
  HttpResponse busy;
  writeFailure(busy, "listing", makeError(ErrorKind::kBusy, "database busy"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.body, "{\"error\":\"database busy\"}\n");
  EXPECT_TRUE(logs.lines().empty());

  HttpResponse other;
  writeFailure(other, "listing", makeError(ErrorKind::kDatabase, "Table 'x' doesn't exist"));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.header("Retry-After"), "");
  EXPECT_EQ(other.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("listing: Table 'x' doesn't exist"));
}

}  // namespace
}  // namespace lw
