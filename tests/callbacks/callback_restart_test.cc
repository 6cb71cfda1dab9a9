// The built service killed with SIGKILL while it posts an event, then
// started again: the event arrives again with the same id (at least once).
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/live_service.h"
#include "support/recording_http_server.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::LiveService;
using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedResponse;
using testing::TestDatabase;
using namespace std::chrono_literals;

constexpr char kSecret[] = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw7bqxWMmmjb0=";

TEST(CallbackRestartTest, AnEventBeingPostedWhenTheServiceIsKilledArrivesAfterTheRestart) {
  TestDatabase::get().reset();
  const std::string phone = "+14155550199";
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', 'api')",
      {phone});
  // The first post is held past the kill; later ones are answered at once.
  std::atomic<int> seen{0};
  RecordingHttpServer receiver([&](const RecordedRequest&) {
    return ScriptedResponse{.status = 200,
                            .delay = ++seen == 1 ? absl::Seconds(4) : absl::ZeroDuration()};
  });
  FakeTwilio twilio;
  const std::map<std::string, std::string> settings = {
      {"LARK_WIRE_CALLBACK_SIGNING_SECRET", kSecret},
      {"LARK_WIRE_CALLBACK_ALLOWED_HOSTS", "http://127.0.0.1"},
      {"LARK_WIRE_CALLBACK_TIMEOUT", "2s"},
      {"LARK_WIRE_CALLBACK_POLL_INTERVAL", "50ms"},
      {"LARK_WIRE_GLOBAL_MPS", "100"},
  };
  std::string eventId;
  {
    LiveService first(twilio, settings);
    ASSERT_TRUE(first.started()) << first.log();
    int status = 0;
    first.callJson("POST", "/api/internal/messages/send",
                   Json{{"to", phone}, {"body", "hello"}, {"callback_url", receiver.url() + "/e"}},
                   &status);
    ASSERT_EQ(status, 202);
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (receiver.requestCount() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(receiver.requestCount(), 1u);
    eventId = receiver.requests()[0].header("webhook-id");
    first.signal(SIGKILL);
  }
  LiveService second(twilio, settings);
  ASSERT_TRUE(second.started()) << second.log();
  // Posted again once the dead instance's lease on it ran out (twice the
  // time-out plus 5 seconds).
  const auto end = std::chrono::steady_clock::now() + 30s;
  const auto delivered = [&] {
    return TestDatabase::get()
               .must("SELECT COUNT(*) FROM sms_callback_events WHERE id = ? AND state = 'delivered'",
                     {eventId})
               .rows.at(0)
               .i64(size_t{0}) == 1;
  };
  while (!delivered() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(delivered()) << second.log();
  size_t sameId = 0;
  for (const RecordedRequest& r : receiver.requests()) {
    if (r.header("webhook-id") == eventId) ++sameId;
  }
  EXPECT_GE(sameId, 2u);
}

}  // namespace
}  // namespace lw
