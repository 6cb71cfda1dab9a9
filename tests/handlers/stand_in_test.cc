// The local stand-in for Twilio's Messages API: sends through the service's
// own client, status callbacks as Twilio posts them, checked against
// Twilio's library and the service's webhook.
#include "twilio_stand_in/stand_in.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "re2/re2.h"
#include "support/loopback.h"
#include "support/recording_http_server.h"
#include "support/test_app.h"
#include "support/twilio_signer.h"
#include "handlers/webhook_fixture.h"
#include "twilio/twilio_client.h"

namespace lw {
namespace {

using standin::StandInOptions;
using standin::TwilioStandIn;
using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedResponse;

constexpr char kStatusPath[] = "/webhooks/twilio/status";

// What the stand-in logged and what reached the callback receiver, with
// waits on both.
class Inbox {
 public:
  // The inner block releases the mutex before notifying, so a woken waiter does not run straight
  // into a held lock. All waiters are woken because they may be waiting for different conditions.
  void add(std::vector<std::string>& list, std::string item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      list.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  void log(std::string_view line) { add(lines_, std::string(line)); }
  void callback() { add(callbacks_, ""); }

  // The condition is tested before sleeping, so callbacks that came earlier count at once. The
  // total is never reset during a test, and false means ten seconds passed without reaching n.
  bool waitForCallbacks(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return callbacks_.size() >= n; });
  }
  bool waitForLine(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller can loop over it without the lock while more lines are being
  // logged.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> callbacks_;
};

class StandInTest : public testing::WebhookTest {
 protected:
  StandInTest()
      : receiver_([this](const RecordedRequest&) {
          inbox_.callback();
          return ScriptedResponse{receiverStatus_.load(), "{}"};
        }),
        standIn_(options()) {}

  StandInOptions options() {
    StandInOptions o;
    o.accountSid = "ACstand";
    o.authToken = "standtoken";
    // Both delays are tiny beside the Inbox's ten-second limit, so a wait that times out points to
    // a missing callback, not a slow one.
    o.sentAfter = absl::ZeroDuration();
    o.deliveredAfter = absl::Milliseconds(10);
    o.log = [this](std::string_view line) { inbox_.log(line); };
    return o;
  }

  // A config that sends to the stand-in, with the receiver as public base.
  Config config() {
    Config cfg = testing::testConfig();
    cfg.twilioAccountSid = "ACstand";
    cfg.twilioAuthToken = "standtoken";
    cfg.twilioApiBaseUrl = standIn_.baseUrl();
    cfg.publicBaseUrl = receiver_.url();
    return cfg;
  }

  // One send through the service's own Twilio client.
  std::string send(const Config& cfg, Status* failure) {
    // Client and connection are built per call, so each send can use a different token or public
    // base URL. A failed send returns an empty SID and leaves the reason in failure.
    HttpClient http(cfg.requestTimeout);
    TwilioClient client(cfg, http);
    StatusOr<TwilioSent> sent = client.send("+14155550123", "", "Hello there");
    *failure = sent.status();
    return sent.ok() ? sent->sid : "";
  }

  // Members are built in this order and destroyed in reverse. The Inbox and the status must come
  // before the two servers, whose handlers use them, and must outlive them.
  Inbox inbox_;
  std::atomic<int> receiverStatus_{200};
  RecordingHttpServer receiver_;
  TwilioStandIn standIn_;
};

QueryPairs formOf(const RecordedRequest& r) {
  QueryPairs form;
  parseQuery(r.body, &form);
  return form;
}

TEST_F(StandInTest, PostsSignedSentThenDeliveredCallbacksTheServiceAccepts) {
  struct Case {
    std::string name, messagingSid, wantFrom;
  } cases[] = {
      {"sender number", "", "+15550000000"},
      {"messaging service", "MGstand", "+15005550006"},
  };
  for (const Case& c : cases) {
    receiver_.clearRequests();
    Config cfg = config();
    cfg.twilioMessagingSid = c.messagingSid;
    Status failure;
    std::string sid = send(cfg, &failure);
    ASSERT_TRUE(failure.ok()) << c.name << ": " << failure;
    EXPECT_TRUE(RE2::FullMatch(sid, "SM[0-9a-f]{24}[0-9]+")) << sid;
    // The Inbox keeps counting although the receiver's requests were cleared: the first case
    // brings it to 2, the second to 4.
    ASSERT_TRUE(inbox_.waitForCallbacks(c.messagingSid.empty() ? 2 : 4)) << c.name;

    std::vector<RecordedRequest> got = receiver_.requests();
    ASSERT_EQ(got.size(), 2u) << c.name;
    const std::string url = receiver_.url() + kStatusPath;
    std::vector<testing::SignRequest> toSign;
    for (const RecordedRequest& r : got) toSign.push_back({"standtoken", url, formOf(r)});
    // The expected signatures come from Twilio's own library, over the public URL and form fields.
    // They are matched by index, so they must stay in the order of got.
    std::vector<std::string> twilioSays = testing::twilioSignatures(toSign);
    const char* statuses[] = {"sent", "delivered"};
    auto app = testing::makeTestApp(cfg);
    for (size_t i = 0; i < got.size(); ++i) {
      const RecordedRequest& r = got[i];
      QueryPairs form = formOf(r);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, kStatusPath);
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(queryFirst(form, "MessageStatus"), statuses[i]) << c.name;
      EXPECT_EQ(queryFirst(form, "SmsStatus"), statuses[i]);
      EXPECT_EQ(queryFirst(form, "MessageSid"), sid);
      EXPECT_EQ(queryFirst(form, "SmsSid"), sid);
      EXPECT_EQ(queryFirst(form, "AccountSid"), "ACstand");
      EXPECT_EQ(queryFirst(form, "ApiVersion"), "2010-04-01");
      EXPECT_EQ(queryFirst(form, "To"), "+14155550123");
      EXPECT_EQ(queryFirst(form, "From"), c.wantFrom) << c.name;
      EXPECT_EQ(queryFirst(form, "MessagingServiceSid"), c.messagingSid) << c.name;
      EXPECT_EQ(r.header("X-Twilio-Signature"), twilioSays[i]) << c.name;
      HttpResponse answer = testing::call(
          *app, "POST", kStatusPath, r.body,
          {{"Content-Type", "application/x-www-form-urlencoded"},
           {"X-Twilio-Signature", r.header("X-Twilio-Signature")}});
      EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    }
  }
}

TEST_F(StandInTest, NoCallbacksWithoutACallbackURLOrForARefusedSend) {
  Config noUrl = config();
  noUrl.publicBaseUrl = "";
  Status failure;
  std::string first = send(noUrl, &failure);
  ASSERT_TRUE(failure.ok()) << failure;
  // Waiting here ensures a line with this SID exists, so the loop at the end has something to
  // check.
  ASSERT_TRUE(inbox_.waitForLine("accepted " + first));

  Config wrongToken = config();
  wrongToken.twilioAuthToken = "wrong";
  send(wrongToken, &failure);
  EXPECT_EQ(twilioErrorMessage(failure), "Authenticate");

  std::string third = send(config(), &failure);
  ASSERT_TRUE(failure.ok()) << failure;
  ASSERT_TRUE(inbox_.waitForCallbacks(2));
  // The receiver was not cleared, so a recorded callback from either earlier send would show up
  // here under another SID.
  for (const RecordedRequest& r : receiver_.requests()) {
    EXPECT_EQ(queryFirst(formOf(r), "MessageSid"), third);
  }
  // A refused send counts too: one without a callback URL, one refused and one normal make 3.
  EXPECT_EQ(standIn_.sends(), 3u);
  // The first send's one line says it has nowhere to call back.
  for (const std::string& line : inbox_.lines()) {
    if (line.find(first) == std::string::npos) continue;
    EXPECT_NE(line.find("no StatusCallback was given"), std::string::npos) << line;
  }
}

TEST_F(StandInTest, SaysWhenACallbackIsRefusedOrCannotBeDelivered) {
  receiverStatus_ = 403;
  Status failure;
  std::string sid = send(config(), &failure);
  ASSERT_TRUE(failure.ok()) << failure;
  EXPECT_TRUE(inbox_.waitForLine("status callback \"delivered\" for " + sid + " to " +
                                 receiver_.url() + kStatusPath + " answered 403"));

  Config unreachable = config();
  // Must stay in scope until the wait below ends, because holding the port keeps another process
  // from listening on it.
  testing::ReservedPort closed;  // bound, not listening: refuses at once
  unreachable.publicBaseUrl = "http://127.0.0.1:" + std::to_string(closed.port());
  sid = send(unreachable, &failure);
  ASSERT_TRUE(failure.ok()) << failure;
  // The match stops before the reason, whose wording can differ between systems.
  EXPECT_TRUE(inbox_.waitForLine("status callback \"delivered\" for " + sid + " to " +
                                 unreachable.publicBaseUrl + kStatusPath + " failed: "));
}

TEST(StandInSIDs, DoNotRepeatAcrossRuns) {
  std::string a = standin::randomSidPrefix(), b = standin::randomSidPrefix();
  EXPECT_TRUE(RE2::FullMatch(a, "SM[0-9a-f]{24}")) << a;
  // 24 hex digits allow 16^24 prefixes, so two equal ones would mean a repeated seed, not chance.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lw
