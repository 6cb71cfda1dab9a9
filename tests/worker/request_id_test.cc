// The worker's lines about a queued message carry the request id of the
// request that queued it.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_context.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/queued_items.h"
#include "support/test_app.h"
#include "support/worker_under_test.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::TestDatabase;

// A line with the component and request id it was written under.
struct CapturedLine {
  std::string text;
  std::string component;
  std::string requestId;
};

TEST(WorkerRequestId, LinesAboutAnItemCarryTheRequestThatQueuedIt) {
  TestDatabase::get().reset();
  FakeTwilio twilio;
  // The answer never comes: the worker logs the unknown outcome.
  twilio.script(FakeTwilio::Reply::created("SMreq1").silentClose());
  Config cfg = testing::testConfig();
  cfg.twilioApiBaseUrl = twilio.baseUrl();
  cfg.globalMps = 1000;
  cfg.globalSegmentMps = 1000;
  cfg.tmobileDailyCap = 0;
  const std::string qid = testing::seedQueued({.to = "+14155550123", .body = "hi"});
  TestDatabase::get().must("UPDATE sms_queue SET request_id = 'req-worker-7' WHERE id = ?", {qid});

  std::mutex mu;
  std::vector<CapturedLine> lines;
  // The sink runs on the thread that logs, so it sees that thread's scope.
  setLogSink([&](std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back({std::string(text), currentLogComponent(), currentRequestId()});
  });
  auto found = [&]() -> std::optional<CapturedLine> {
    std::lock_guard<std::mutex> lock(mu);
    for (const CapturedLine& line : lines) {
      if (line.text.find("outcome unknown") != std::string::npos) return line;
    }
    return std::nullopt;
  };
  {
    testing::WorkerUnderTest stack(cfg);
    stack.worker.start();
    for (int i = 0; i < 400 && !found(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    stack.worker.stop();
  }
  setLogSink(nullptr);
  std::optional<CapturedLine> line = found();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->component, "worker");
  EXPECT_EQ(line->requestId, "req-worker-7") << line->text;
  EXPECT_NE(line->text.find(qid), std::string::npos) << line->text;
}

}  // namespace
}  // namespace lw
