// An application's own default callback URL and signing secret: its
// messages' events and the replies to them go there, signed with its secret
// (checked with the standardwebhooks npm package), not with the settings'
// secret; a default URL off the allowed hosts or a secret the signer cannot
// use is refused when the application is made.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/key_fixture.h"
#include "support/fake_twilio.h"
#include "support/recording_http_server.h"
#include "support/twilio_signer.h"
#include "support/webhook_verifier.h"
#include "support/wait_until.h"

namespace lw {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::waitUntil;
using namespace std::chrono_literals;

// Both 32 bytes, base64.
constexpr char kSettingsSecret[] = "whtgq_NcHB6u8XHGxzLbsNAN6VMKWFd0VtUbSo0buwVUrmcs4=";
// Differs from kSettingsSecret, so a signature that verifies with one fails with the other and the
// tests can tell which secret signed a delivery.
constexpr char kAppSecret[] = "whiry_u4VmunL3XRFifu67qZLuRbfcyDlzXm7ykURgk69fjO==";
constexpr char kPhone[] = "+14155550142";

// The fake Twilio and the receiver belong to this class, while the App belongs to KeyTest. Both
// servers are therefore running before KeyTest::SetUp makes the App, and both are destroyed before
// the App is.
class ApplicationCallbacksTest : public testing::KeyTest {
 protected:
  // KeyTest::SetUp calls this through the virtual function, after construction, so twilio_ already
  // has a base URL to give out.
  Config config() override {
    Config cfg = testing::testConfig();
    cfg.twilioApiBaseUrl = twilio_.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
    // The receiver is reached over plain http on the loopback address. Without this entry its URL
    // would be refused as a default_callback_url, as the last test here shows for another host.
    cfg.callbacks.allowedHosts = {{.host = "127.0.0.1", .plainHttp = true}};
    // A settings-wide secret is set as well, so the first test can show that the application's own
    // secret is used in its place.
    cfg.callbacks.signingSecret = kSettingsSecret;
    cfg.callbacks.pollInterval = absl::Milliseconds(25);
    return cfg;
  }
  // Both background parts are stopped here because app_ outlives twilio_ and receiver_. Left
  // running, they could still post to servers that no longer exist.
  void TearDown() override {
    app_->stopWorker();
    app_->stopCallbacks();
  }

  testing::FakeTwilio twilio_;
  RecordingHttpServer receiver_;
};

// The send names no callback_url, so the application's default is the only address its events can
// take. One status event and one reply are expected, both on the same path and both signed with
// the application's secret.
TEST_F(ApplicationCallbacksTest, EventsAndRepliesGoToTheApplicationsUrlSignedWithItsSecret) {
  const testing::IssuedKey k = testing::createApplication(
      *app_, "billing", Json::array({"send"}),
      Json{{"default_callback_url", receiver_.url() + "/billing-events"},
           {"callback_signing_secret", kAppSecret}});
  app_->startWorker();
  app_->startCallbacks();
  testing::optIn(kPhone);
  HttpResponse sent = send(k.key, Json{{"to", kPhone}, {"body", "Your invoice is ready"}});
  ASSERT_EQ(sent.status, 202) << sent.body;
  // The sent event must have arrived before the reply is posted. That fixes the order the checks
  // below rely on: got[0] is the status event and got[1] the reply.
  ASSERT_TRUE(waitUntil([&] { return !receiver_.requests().empty(); }, 10s));
  ASSERT_EQ(testing::postSignedForm(*app_, "/webhooks/twilio/inbound",
                                    {{"MessageSid", "SMreply1"},
                                     {"From", kPhone},
                                     {"To", "+14150000000"},
                                     {"Body", "STOP"}})
                .status,
            200);
  ASSERT_TRUE(waitUntil([&] { return receiver_.requests().size() >= 2; }, 10s));

  const std::vector<RecordedRequest> got = receiver_.requests();
  // The wait ends at two or more, so this is the check that nothing extra was delivered.
  ASSERT_EQ(got.size(), 2u);
  for (const RecordedRequest& r : got) EXPECT_EQ(r.path, "/billing-events");
  EXPECT_EQ(Json::parse(got[0].body)["data"]["status"], "sent");
  const Json reply = Json::parse(got[1].body);
  EXPECT_EQ(reply["type"], "message.received");
  EXPECT_EQ(reply["data"]["consent_effect"], "opt_out");
  EXPECT_EQ(testing::verifyWebhooks(kAppSecret, got), (std::vector<std::string>{"ok", "ok"}));
  // The same delivery must fail with the settings' secret. This also shows that the "ok" answers
  // above depend on the secret given.
  EXPECT_NE(testing::verifyWebhooks(kSettingsSecret, got)[0], "ok");
}

// An event is delivered once, marked dead directly in the table, and then replayed by naming only
// its application. The receiver must get it a second time.
TEST_F(ApplicationCallbacksTest, AnApplicationsDeadEventsAreReplayedTogether) {
  const testing::IssuedKey k = testing::createApplication(
      *app_, "billing", Json::array({"send"}),
      Json{{"default_callback_url", receiver_.url() + "/billing-events"},
           {"callback_signing_secret", kAppSecret}});
  app_->startWorker();
  app_->startCallbacks();
  testing::optIn(kPhone);
  ASSERT_EQ(send(k.key, Json{{"to", kPhone}, {"body", "Your invoice is ready"}}).status, 202);
  // The first delivery has to be in before the row is changed, so that the second request further
  // down can be put down to the replay.
  ASSERT_TRUE(waitUntil([&] { return receiver_.requests().size() == 1; }, 10s));
  // As if every post had failed for the whole retry period.
  testing::TestDatabase::get().must(
      "UPDATE sms_callback_events SET state = 'dead', dead_at = UTC_TIMESTAMP(6) WHERE app = ?",
      {k.appId});

  // An application and a URL are two ways to choose what to replay, and naming both is refused.
  // The count of 1 from the next call shows that this refusal left the event dead.
  HttpResponse both = testing::callInternal(
      *app_, "POST", "/api/internal/callbacks/replay-dead",
      encodeJson(Json{{"application_id", k.appId}, {"callback_url", "https://x.example/"}}),
      {{"Content-Type", "application/json"}});
  EXPECT_EQ(both.status, 400) << both.body;
  HttpResponse replayed = testing::callInternal(
      *app_, "POST", "/api/internal/callbacks/replay-dead",
      encodeJson(Json{{"application_id", k.appId}}), {{"Content-Type", "application/json"}});
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(testing::bodyJson(replayed)["replayed"], 1);
  ASSERT_TRUE(waitUntil([&] { return receiver_.requests().size() == 2; }, 10s));
  const std::vector<RecordedRequest> got = receiver_.requests();
  // A replay keeps the event's id, which lets a receiver recognise an event it has already
  // handled.
  EXPECT_EQ(got[1].header("webhook-id"), got[0].header("webhook-id"));
}

TEST_F(ApplicationCallbacksTest, UnusableCallbackSettingsAreRefusedWhenTheApplicationIsMade) {
  // `what` labels the trace and goes into the application's name; `errorStart` is the field the
  // error message must begin with, so a 400 for some other reason does not pass.
  struct Case {
    const char* what;
    Json fields;
    const char* errorStart;
  };
  // In the first case the host is wrong. In the second the host is on the list, so the ftp scheme
  // alone causes the refusal.
  const Case cases[] = {
      {"a host off the allowed list",
       Json{{"default_callback_url", "http://10.0.0.5/events"}}, "default_callback_url"},
      {"https required for a host allowed over https only",
       Json{{"default_callback_url", "ftp://127.0.0.1/events"}}, "default_callback_url"},
      {"a secret that is not whsec_",
       Json{{"callback_signing_secret", "s3cret"}}, "callback_signing_secret"},
      {"a whsec_ secret too short to sign with",
       Json{{"callback_signing_secret", "whsec_c2hvcnQ="}}, "callback_signing_secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.fields;
    // Name and scopes complete the request, which leaves the callback field as the only thing to
    // refuse.
    body["name"] = std::string("app-") + c.what;
    body["scopes"] = Json::array({"send"});
    HttpResponse w = testing::callInternal(*app_, "POST", "/api/internal/applications",
                                           encodeJson(body),
                                           {{"Content-Type", "application/json"}});
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_TRUE(testing::bodyJson(w).value("error", "").starts_with(c.errorStart)) << w.body;
  }
  // SetUp emptied the database, so a count of 0 means that none of the four refusals left an
  // application behind.
  SqlResult made = testing::TestDatabase::get().must("SELECT COUNT(*) FROM sms_applications");
  EXPECT_EQ(made.rows[0].i64(size_t{0}), 0);
}

}  // namespace
}  // namespace lw
