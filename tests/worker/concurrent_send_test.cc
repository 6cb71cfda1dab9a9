// Sends from several clients while the worker drains with several sends in
// flight: every request is accepted, every message goes to Twilio exactly
// once, and never two at once to one number.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

TEST(ConcurrentSends, AllAcceptedAndEachSentOnce) {
  TestDatabase::get().reset();
  testing::FakeTwilio twilio;
  Config cfg = testing::testConfig();
  cfg.twilioApiBaseUrl = twilio.baseUrl();
  cfg.globalMps = 1000;
  cfg.globalSegmentMps = 1000;
  cfg.tmobileDailyCap = 0;
  // More senders than clients: sends to different numbers overlap.
  cfg.maxSendsInFlight = 8;
  auto app = testing::makeTestApp(cfg);
  constexpr int kClients = 6, kPerClient = 50, kTotal = kClients * kPerClient;
  for (int c = 0; c < kClients; ++c) {
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status) VALUES (?, 'in')",
        {"+1415555020" + std::to_string(c)});
  }
  app->startWorker();
  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        std::string body = R"({"to":"+1415555020)" + std::to_string(c) + R"(","body":"msg )" +
                           std::to_string(c) + "-" + std::to_string(i) + R"("})";
        HttpResponse w = testing::callInternal(*app, "POST", "/api/internal/messages/send", body);
        if (w.status == 202) {
          ++accepted;
        } else {
          ADD_FAILURE() << w.status << " " << w.body;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(accepted.load(), kTotal);
  EXPECT_TRUE(twilio.waitForRequests(kTotal, 60000ms));
  // The stop waits for any pass under way, so a duplicate send would be in
  // the fake's list by now.
  app->stopWorker();

  std::map<std::string, int> perBody;
  for (const auto& r : twilio.requests()) ++perBody[r.get("Body")];
  EXPECT_EQ(perBody.size(), static_cast<size_t>(kTotal));
  for (const auto& [body, n] : perBody) EXPECT_EQ(n, 1) << body;
  EXPECT_EQ(twilio.mostSendsOpenToOneNumber(), 1u);
  SqlResult sent = TestDatabase::get().must(
      "SELECT COUNT(*) AS n FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id "
      "WHERE q.status = 'sent' AND m.status = 'sent' AND m.twilio_message_sid <> ''");
  EXPECT_EQ(sent.rows[0].i64("n"), kTotal);
}

}  // namespace
}  // namespace lw
