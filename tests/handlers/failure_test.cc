/*
 * Checks how writeFailure turns an error kind into an HTTP answer and a log line. Each case fills
 * a fresh HttpResponse while a LogCapture collects the log, so status, Retry-After, body and log
 * are checked together. Busy and unavailable errors tell the client to retry after a second, and a
 * plain database error becomes a 500 that keeps the details in the log.
 */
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
  // The same capture also covered the busy failure, so exactly one line here shows again that busy
  // logs nothing.
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("listing: Table 'x' doesn't exist"));
}

// A database that went away (a cluster node killed mid-request) is the
// client's to retry: 503 with a fixed text, the server's words only logged.
TEST(WriteFailure, UnavailableDatabaseIs503WithoutTheDatabasesText) {
  testing::LogCapture logs;
  HttpResponse lost;
  writeFailure(lost, "queue message",
               makeError(ErrorKind::kUnavailable,
                         "Error 2013 (HY000): Lost connection to server during query"));
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.header("Retry-After"), "1");
  EXPECT_EQ(lost.body, "{\"error\":\"database unavailable; retry later\"}\n");
  EXPECT_THAT(logs.lines(),
              ::testing::ElementsAre("queue message: database unavailable: Error 2013 (HY000): "
                                     "Lost connection to server during query"));
}

}  // namespace
}  // namespace lw
