// An opt-in through the consent API racing a STOP texted by the person,
// through the whole service (signed inbound webhook, worker, fake Twilio)
// with the database 30 ms away behind a relay. Whatever the order: a STOP
// that came last leaves the number locked, an opt-in that came after a
// STOP is refused with the lock's 403 and queues nothing, and no
// confirmation reaches Twilio after the STOP was answered.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/relayed_database.h"
#include "support/tcp_relay.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::TcpRelay;
using testing::TestDatabase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kInboundPath[] = "/webhooks/twilio/inbound";

int64_t scalar(const std::string& sql, const SqlParams& params = {}) {
  return TestDatabase::get().must(sql, params).rows.at(0).i64(size_t{0});
}

class ConsentRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    testing::RelayedDatabase db = testing::relayedTestDatabase();
    relay = std::move(db.relay);
    relay->setLatency(30ms);
    cfg = testing::testConfig();
    cfg.databaseDsn = db.dsn;
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
    app = testing::makeTestApp(cfg);
    ASSERT_NE(app, nullptr);
    app->startWorker();
  }
  void TearDown() override {
    if (app) app->stopWorker();
  }

  Config cfg;
  FakeTwilio twilio;
  std::unique_ptr<TcpRelay> relay;
  std::unique_ptr<App> app;
};

TEST_F(ConsentRaceTest, AnOptInNeverUndoesAStopNorTextsAfterIt) {
  const std::vector<int> offsetsMs = {-200, -100, -40, 0, 20, 40, 80, 150, 300, 800};
  std::vector<std::string> phones;
  std::vector<testing::SignRequest> stops;
  for (size_t i = 0; i < offsetsMs.size(); ++i) {
    phones.push_back("+1415557" + std::to_string(1000 + i));
    TestDatabase::get().must(
        "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) "
        "VALUES (?, 'out', 'api')",
        {phones[i]});
    stops.push_back({cfg.twilioAuthToken,
                     std::string("http://127.0.0.1:3230") + kInboundPath,
                     {{"From", phones[i]},
                      {"To", "+15550000000"},
                      {"Body", "STOP"},
                      {"MessageSid", "SMstop" + std::to_string(i)}}});
  }
  // Signed up front: the race itself runs no node.
  const std::vector<std::string> signatures = testing::twilioSignatures(stops);
  ASSERT_EQ(signatures.size(), stops.size());

  for (size_t i = 0; i < offsetsMs.size(); ++i) {
    SCOPED_TRACE(absl::StrCat("STOP at ", offsetsMs[i], " ms after the opt-in"));
    const std::string& phone = phones[i];
    HttpResponse optIn, stop;
    Clock::time_point stopAnswered;
    auto sendOptIn = [&] {
      optIn = testing::callInternal(*app, "PUT", "/api/internal/consent/" + phone.substr(2),
                                    R"({"status":"in","source":"race"})");
    };
    auto sendStop = [&] {
      stop = testing::call(*app, "POST", kInboundPath, testing::encodeForm(stops[i].params),
                           {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"X-Twilio-Signature", signatures[i]}});
      stopAnswered = Clock::now();
    };
    const auto gap = std::chrono::milliseconds(std::abs(offsetsMs[i]));
    const bool optInFirst = offsetsMs[i] >= 0;
    std::thread first([&] { optInFirst ? sendOptIn() : sendStop(); });
    std::this_thread::sleep_for(gap);
    std::thread second([&] { optInFirst ? sendStop() : sendOptIn(); });
    first.join();
    second.join();
    ASSERT_EQ(stop.status, 200) << stop.body;
    ASSERT_TRUE(optIn.status == 200 || optIn.status == 403) << optIn.status << optIn.body;

    // The worker has settled whatever was queued for the number.
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end &&
           scalar("SELECT COUNT(*) FROM sms_queue WHERE phone_to = ? AND status IN "
                  "('queued','pending_retry','sending')",
                  {phone}) > 0) {
      std::this_thread::sleep_for(20ms);
    }

    // The STOP is the last word the history holds for the number unless
    // the opt-in came after it: then the opt-in was refused.
    SqlResult last = TestDatabase::get().must(
        "SELECT source FROM sms_consent_history WHERE phone_e164 = ? "
        "ORDER BY created_at DESC, id DESC LIMIT 1",
        {phone});
    ASSERT_EQ(last.rows.size(), 1u);
    EXPECT_NE(last.rows[0].str(0), "race") << "an opt-in written after the STOP";
    EXPECT_EQ(scalar("SELECT COALESCE(manually_opted_out, 0) FROM sms_consent_numbers "
                     "WHERE phone_e164 = ?",
                     {phone}),
              1)
        << "the STOP came last: the number must end locked";
    if (optIn.status == 403) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM sms_queue WHERE phone_to = ?", {phone}), 0)
          << "a refused opt-in queued its confirmation";
    }
    for (const FakeTwilio::Request& r : twilio.requests()) {
      if (r.get("To") != phone) continue;
      EXPECT_LT(r.receivedAt, stopAnswered) << "a confirmation posted after the STOP was stored";
    }
  }
}

}  // namespace
}  // namespace lw
