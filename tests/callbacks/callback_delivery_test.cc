// Events for calling applications end to end: the service with its worker
// and dispatcher on the test database, the fake Twilio, and a real HTTP
// receiver; every delivery's signature checked with the standardwebhooks
// npm package.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/recording_http_server.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"
#include "support/webhook_verifier.h"
#include "support/wait_until.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedResponse;
using testing::TestDatabase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 32 bytes, base64.
constexpr char kSecret[] = "whtgq_NcHB6u8XHGxzLbsNAN6VMKWFd0VtUbSo0buwVUrmcs4=";
constexpr char kStatusPath[] = "/webhooks/twilio/status";
constexpr char kInboundPath[] = "/webhooks/twilio/inbound";

using testing::waitUntil;

// Parses without throwing: a body that is not JSON gives a discarded value instead of an
// exception.
Json eventOf(const RecordedRequest& r) { return Json::parse(r.body, nullptr, false); }

// SetUp only prepares cfg, and each test calls start() itself. In between, a test can create its
// receivers and adjust cfg. `app` is declared last so that it is destroyed before the fake Twilio
// it talks to.
class CallbackDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    cfg = testing::testConfig();
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
    cfg.callbacks.allowedHosts = {{.host = "127.0.0.1", .plainHttp = true}};
    cfg.callbacks.signingSecret = kSecret;
    // Short retry times let the failure tests finish in seconds. The 10 second ceiling is well
    // above the first gap of 300 ms, leaving room for the growth that the retry test measures.
    cfg.callbacks.retryFirst = absl::Milliseconds(300);
    cfg.callbacks.retryMaxInterval = absl::Seconds(10);
    cfg.callbacks.timeout = absl::Seconds(1);
    cfg.callbacks.concurrency = 4;
    cfg.callbacks.pollInterval = absl::Milliseconds(25);
  }
  // Makes the App from cfg as it stands now, so changes such as a shorter retryFor have to come
  // before this call.
  void start() {
    app = testing::makeTestApp(cfg);
    ASSERT_NE(app, nullptr);
    app->startWorker();
    app->startCallbacks();
  }
  void TearDown() override {
    // A test that never got as far as start() has no App to stop.
    if (!app) return;
    app->stopWorker();
    app->stopCallbacks();
  }

  // Opts `phone` in and sends to it naming `callbackUrl`; the message id.
  std::string send(const std::string& phone, const std::string& callbackUrl,
                   const std::string& userRef = "u-42") {
    // IGNORE leaves an existing row as it is. A second send to the same number therefore does not
    // fail on the duplicate, nor does it opt a number back in after a STOP.
    TestDatabase::get().must(
        "INSERT IGNORE INTO sms_consent_numbers (phone_e164, status, status_source) "
        "VALUES (?, 'in', 'api')",
        {phone});
    HttpResponse r = testing::callInternal(
        *app, "POST", "/api/internal/messages/send",
        Json{{"to", phone}, {"body", "Your order shipped"}, {"user_ref", userRef},
             {"callback_url", callbackUrl}}
            .dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return testing::bodyJson(r)["message"].value("id", "");
  }

  // The worker sends in the background, so the sid appears some time after the send was accepted.
  // This polls for up to 10 seconds and returns an empty string if none came, which callers must
  // check.
  std::string sidOf(const std::string& messageId) {
    std::string sid;
    waitUntil(
        [&] {
          SqlResult rows = TestDatabase::get().must(
              "SELECT COALESCE(twilio_message_sid, '') FROM sms_messages WHERE id = ?",
              {messageId});
          sid = rows.rows.empty() ? "" : rows.rows[0].str(size_t{0});
          return !sid.empty();
        },
        10s);
    return sid;
  }

  // Picks out the status events of one message, in the order the receiver got them, so a test can
  // check their sequence.
  std::vector<RecordedRequest> eventsFor(const RecordingHttpServer& receiver,
                                         const std::string& messageId) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : receiver.requests()) {
      if (eventOf(r)["data"].value("message_id", "") == messageId) out.push_back(r);
    }
    return out;
  }

  Config cfg;
  FakeTwilio twilio;
  std::unique_ptr<App> app;
};

// Follows one message from the send through Twilio's signed status callback to two deliveries at
// the receiver.
TEST_F(CallbackDeliveryTest, SentThenDeliveredArriveInOrderSignedAsStandardWebhooksSays) {
  RecordingHttpServer receiver;
  start();
  const std::string id = send("+14155550101", receiver.url() + "/hooks/sms?tenant=7");
  // Twilio's status callback names the message by its sid, so the test can go on only when the
  // worker has stored one.
  const std::string sid = sidOf(id);
  ASSERT_FALSE(sid.empty());
  // The delivered status is reported without waiting for the sent event to reach the receiver. The
  // dispatcher may run four posts at once, so the order checked below has to be kept by the
  // service itself.
  ASSERT_EQ(testing::postSignedForm(*app, kStatusPath,
                                    {{"MessageSid", sid}, {"MessageStatus", "delivered"}})
                .status,
            200);
  ASSERT_TRUE(waitUntil([&] { return eventsFor(receiver, id).size() >= 2; }, 10s));

  const std::vector<RecordedRequest> got = eventsFor(receiver, id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/hooks/sms");
  // The query string of the callback URL must reach the receiver unchanged.
  EXPECT_EQ(got[0].rawQuery, "tenant=7");
  EXPECT_EQ(eventOf(got[0])["data"]["status"], "sent");
  EXPECT_EQ(eventOf(got[1])["data"]["status"], "delivered");
  EXPECT_EQ(eventOf(got[1])["type"], "message.status");
  EXPECT_EQ(eventOf(got[1])["data"]["user_ref"], "u-42");
  EXPECT_NE(got[0].header("webhook-id"), got[1].header("webhook-id"));
  // The id in the header and the one in the body are the same, and each event has its own, as the
  // check above shows.
  EXPECT_EQ(got[1].header("webhook-id"), eventOf(got[1])["data"]["event_id"]);
  EXPECT_EQ(testing::verifyWebhooks(kSecret, got), (std::vector<std::string>{"ok", "ok"}));
  // Checked against a wrong secret the same deliveries fail: the verifier
  // really verifies.
  EXPECT_NE(testing::verifyWebhooks("whsec_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", got)[0],
            "ok");
}

// The receiver fails three times and then accepts. The service must repeat the same event with
// growing gaps, and stop after the first 2xx.
TEST_F(CallbackDeliveryTest, AFailingReceiverGetsTheEventAgainWithGrowingGaps) {
  // Guards `arrivals`, which the server's handler fills while the test runs in its own thread.
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  RecordingHttpServer receiver([&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    arrivals.push_back(Clock::now());
    // The current request is already in `arrivals`, so the size is its number: requests 1 to 3 get
    // 503 and the fourth gets 204.
    return ScriptedResponse{.status = arrivals.size() <= 3 ? 503 : 204};
  });
  start();
  const std::string id = send("+14155550102", receiver.url() + "/hooks");
  ASSERT_TRUE(waitUntil([&] { return receiver.requestCount() >= 4; }, 20s));
  std::this_thread::sleep_for(500ms);  // nothing more comes once it answered 2xx

  const std::vector<RecordedRequest> got = receiver.requests();
  ASSERT_EQ(got.size(), 4u);
  // Each attempt must repeat the first one's id and body exactly, so a receiver can tell a retry
  // from a new event.
  for (const RecordedRequest& r : got) {
    EXPECT_EQ(r.header("webhook-id"), got[0].header("webhook-id"));
    EXPECT_EQ(r.body, got[0].body);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(arrivals.size(), 4u);
    // Four arrivals make three gaps. At i = 2 the second gap is compared with the first, and at i
    // = 3 the third with the second.
    for (size_t i = 2; i < arrivals.size(); ++i) {
      EXPECT_GT(arrivals[i] - arrivals[i - 1], arrivals[i - 1] - arrivals[i - 2]) << i;
    }
  }
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT state FROM sms_callback_events WHERE message_id = ?", {id})
                .rows.at(0)
                .str(size_t{0}),
            "delivered");
}

TEST_F(CallbackDeliveryTest, AReceiverDownForTheWholePeriodEndsDeadIsListedAndReplayDeliversIt) {
  // Gives up after one second. With a first retry at 300 ms there is time for a repeat before the
  // event is declared dead.
  cfg.callbacks.retryFor = absl::Seconds(1);
  // Atomic because the test flips it while the server's handler may be reading it.
  std::atomic<bool> down{true};
  RecordingHttpServer receiver([&](const RecordedRequest&) {
    return ScriptedResponse{.status = down ? 500 : 200};
  });
  start();
  const std::string id = send("+14155550103", receiver.url() + "/down");
  // Counts dead events in the whole table. The database was reset and the test sends a single
  // message, so 1 means that this message's event has died.
  const auto deadCount = [] {
    return TestDatabase::get()
        .must("SELECT COUNT(*) FROM sms_callback_events WHERE state = 'dead'")
        .rows.at(0)
        .i64(size_t{0});
  };
  ASSERT_TRUE(waitUntil([&] { return deadCount() == 1; }, 15s));

  HttpResponse listed = testing::callInternal(*app, "GET", "/api/internal/callbacks/deliveries?state=dead");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json dead = testing::bodyJson(listed)["deliveries"];
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["message_id"], id);
  EXPECT_EQ(dead[0]["last_status_code"], 500);

  // The receiver has to recover before the replay is requested, or the replayed post would meet
  // another 500.
  down = false;
  // Marks how many posts came before the replay, so that a later one can be told apart from the
  // failed attempts.
  const size_t before = receiver.requestCount();
  HttpResponse replayed = testing::callInternal(
      *app, "POST", absl::StrCat("/api/internal/callbacks/deliveries/", dead[0]["event_id"].get<std::string>(), "/replay"),
      "", {{"X-Lark-Wire-Actor", "jane"}});
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  // The event no longer being dead does not show that it was posted, so the wait also asks for a
  // new request at the receiver.
  ASSERT_TRUE(waitUntil([&] { return deadCount() == 0 && receiver.requestCount() > before; }, 10s));
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT COUNT(*) FROM sms_queue_actions WHERE action = 'callback_replay' "
                      "AND performed_by = 'jane'")
                .rows.at(0)
                .i64(size_t{0}),
            1);
}

// Two messages go to one number with different callback URLs. The reply carries nothing that
// points to either, so the service has to choose the later one.
TEST_F(CallbackDeliveryTest, AReplyGoesToTheApplicationThatLastSentToTheNumber) {
  RecordingHttpServer older, latest;
  start();
  const std::string phone = "+14155550104";
  send(phone, older.url() + "/older");
  const std::string lastId = send(phone, latest.url() + "/latest", "u-latest");
  ASSERT_EQ(testing::postSignedForm(*app, kInboundPath,
                                    {{"From", phone},
                                     {"To", "+15550000000"},
                                     {"Body", "STOP"},
                                     {"MessageSid", "SMreply1"}})
                .status,
            200);
  // Status events arrive at the same receivers, so this looks for the first message.received and
  // returns a null value when there is none yet.
  const auto replyOf = [](const RecordingHttpServer& s) {
    for (const RecordedRequest& r : s.requests()) {
      if (eventOf(r)["type"] == "message.received") return eventOf(r);
    }
    return Json();
  };
  ASSERT_TRUE(waitUntil([&] { return !replyOf(latest).is_null(); }, 10s));
  const Json reply = replyOf(latest);
  EXPECT_EQ(reply["data"]["consent_effect"], "opt_out");
  // The reply is tied to the later message, and its user_ref comes from that message too.
  EXPECT_EQ(reply["data"]["in_reply_to"], lastId);
  EXPECT_EQ(reply["data"]["user_ref"], "u-latest");
  EXPECT_EQ(reply["data"]["body"], "STOP");
  // Checked only after the reply has arrived at the other receiver, so the service has already
  // made its choice.
  EXPECT_TRUE(replyOf(older).is_null());
}

TEST_F(CallbackDeliveryTest, RefusesCallbackUrlsOutsideTheAllowedHostsAndNeverFollowsARedirect) {
  // Declared before `redirecting`, whose handler holds a reference to it, so it is also destroyed
  // after it.
  RecordingHttpServer elsewhere;
  RecordingHttpServer redirecting([&](const RecordedRequest&) {
    return ScriptedResponse{.status = 302, .headers = {{"Location", elsewhere.url() + "/x"}}};
  });
  start();
  // `why` is a part of the expected error text, which ties each refusal to its own rule and not
  // just to a 400.
  struct Case {
    std::string url;
    std::string why;
  } refused[] = {
      {"http://10.0.0.5/hook", "host is not on"},
      {"https://localhost/hook", "host is not on"},
      {"ftp://127.0.0.1/hook", "must be an https URL"},
      {"http://user@127.0.0.1/hook", "user information"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.url);
    HttpResponse r = testing::callInternal(
        *app, "POST", "/api/internal/messages/send",
        Json{{"to", "+14155550105"}, {"body", "hi"}, {"callback_url", c.url}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.why), std::string::npos) << r.body;
  }
  // Has to run before the valid send below, which stores a message of its own.
  EXPECT_EQ(TestDatabase::get().must("SELECT COUNT(*) FROM sms_messages").rows.at(0).i64(size_t{0}),
            0);

  send("+14155550106", redirecting.url() + "/moved");
  // A 302 counts as a failed attempt and is retried. Waiting for the second request means that the
  // first redirect has been dealt with by the time the other server is checked.
  ASSERT_TRUE(waitUntil([&] { return redirecting.requestCount() >= 2; }, 10s));
  // A followed redirect would lead past the list of allowed hosts, which is applied to the URL
  // given with the message.
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  // One message with one event, so the single row holds the redirect's own status and not an
  // answer from its target.
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT last_status_code FROM sms_callback_events")
                .rows.at(0)
                .i64(size_t{0}),
            302);
}

}  // namespace
}  // namespace lw
