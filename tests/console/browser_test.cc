// The console in a real browser against the real service: Debian's chromium,
// driven by puppeteer-core (tests/console/console_flow.js), on the binary
// running on the test database with the fake Twilio. This file prepares the
// data, runs the flow and checks in the database what the clicks did.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "carrier/carrier_usage.h"
#include "carrier/tmobile_cap.h"
#include "core/http_client.h"
#include "gtest/gtest.h"
#include "storage/queue_store.h"
#include "handlers/seed.h"
#include "support/child_process.h"
#include "support/fake_twilio.h"
#include "support/live_service.h"
#include "support/recording_http_server.h"
#include "support/test_db.h"
#include "support/twilio_signer.h"

namespace lw {
namespace {

using testing::ChildProcess;
using testing::FakeTwilio;
using testing::LiveService;
using testing::RecordingHttpServer;
using testing::ScriptedResponse;
using testing::TestDatabase;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kSendPhone[] = "+14155550101";
constexpr char kRetryPhone[] = "+14155550102";
constexpr char kCancelPhone[] = "+14155550103";
constexpr char kBulkPhone[] = "+14155550104";
constexpr char kOptOutPhone[] = "+14155550105";
constexpr char kFailedPhone[] = "+14155550106";
constexpr char kStopPhone[] = "+14155550107";
constexpr char kEventPhone[] = "+14155550108";
constexpr char kBulkEventPhone[] = "+14155550109";
// Events for calling applications: signed with this, to a receiver on
// loopback, dead one second after they were made.
constexpr char kSigningSecret[] = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw7bqxWMmmjb0=";
// Long enough to wrap on a phone: the narrow checks read them whole.
constexpr char kFailedError[] =
    "Twilio refused the number as unreachable three times in a row; check it with the customer";
constexpr char kInboundBody[] =
    "Can you leave the parcel with the neighbour at number 12 if nobody answers the door?";
constexpr int kCap = 2000;
constexpr int kUsed = 1700;

std::string fixtureModules() { return std::string(LW_SOURCE_DIR) + "/tests/fixtures/node/node_modules"; }

// Waits (bounded) until the queue item has `status`.
bool waitForQueueStatus(const std::string& id, const std::string& status) {
  for (int i = 0; i < 200; ++i) {
    if (testing::queueStatus(id) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void optIn(const LiveService& service, const std::string& phone) {
  int status = 0;
  service.callJson("PUT", "/api/internal/consent/" + phone.substr(1),
                   Json{{"status", "in"}, {"source", "signup_form"}, {"send_confirmation", false}},
                   &status);
  ASSERT_EQ(status, 200) << phone;
}

void seedUsageAndDeliveryErrors() {
  // Through the component that records usage, so the day's sums the
  // service reads carry it too.
  QueueStore queue(TestDatabase::get().pool());
  CarrierUsage usage(TestDatabase::get().pool(), queue, kCap);
  QueueItem sent;
  sent.to = "+14155550199";
  sent.carrier = "T-Mobile USA, Inc.";
  sent.carrierUsageKind = kKnownTMobile;
  usage.recordEvent(sent, kUsageEventSent, kUsed, "", "");
  TestDatabase::get().must(
      "INSERT INTO sms_delivery_events (message_id, twilio_message_sid, status, error_code,"
      " error_message) VALUES ('', 'SMseed1', 'undelivered', '30007', 'Carrier violation'),"
      " ('', 'SMseed2', 'undelivered', '30007', 'Carrier violation'),"
      " ('', 'SMseed3', 'failed', '30003', 'Unreachable destination handset')");
}

// A failed item with an error, for the overview's recent errors.
void seedFailure() {
  testing::seedQueueItem("a0000000000000000000000000000004", "failed", kFailedPhone, 400);
  TestDatabase::get().must("UPDATE sms_queue SET last_error = ? WHERE id = ?",
                           {std::string(kFailedError), std::string("a0000000000000000000000000000004")});
}

// Texts in from two numbers, as Twilio posts them: a question, and a STOP
// that opts its number out with a keyword in its consent history. Signed by
// Twilio's helper library for the URL the service sees.
void receiveTexts(const LiveService& service) {
  const std::string url = service.baseUrl() + "/webhooks/twilio/inbound";
  const std::vector<QueryPairs> forms = {
      {{"From", kSendPhone}, {"To", "+15550000000"}, {"Body", kInboundBody},
       {"MessageSid", "SMinbound1"}, {"NumMedia", "0"}},
      {{"From", kStopPhone}, {"To", "+15550000000"}, {"Body", "STOP"},
       {"MessageSid", "SMinbound2"}, {"NumMedia", "0"}},
  };
  std::vector<testing::SignRequest> requests;
  for (const QueryPairs& form : forms) requests.push_back({"authtoken", url, form});
  std::vector<std::string> signatures = testing::twilioSignatures(requests);
  ASSERT_EQ(signatures.size(), forms.size());
  HttpClient client(absl::Seconds(20));
  for (size_t i = 0; i < forms.size(); ++i) {
    StatusOr<ClientResponse> answer = client.send(
        {.method = "POST", .url = url,
         .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-Twilio-Signature", signatures[i]}},
         .body = testing::encodeForm(forms[i])});
    ASSERT_TRUE(answer.ok()) << answer.status();
    ASSERT_EQ(answer->status, 200) << answer->body;
  }
}

// How many events for calling applications are in `state`.
int64_t eventsIn(const std::string& state) {
  return TestDatabase::get()
      .must("SELECT COUNT(*) FROM sms_callback_events WHERE state = ?", {state})
      .rows.at(0)
      .i64(size_t{0});
}

// Sends to `phone` naming `callbackUrl`; its event goes to the receiver.
void sendWithCallback(const LiveService& service, const std::string& phone,
                      const std::string& callbackUrl) {
  int status = 0;
  Json sent = service.callJson("POST", "/api/internal/messages/send",
                               Json{{"to", phone}, {"body", "Your parcel is on its way."},
                                    {"callback_url", callbackUrl}},
                               &status);
  ASSERT_EQ(status, 202) << sent.dump();
}

// Three messages whose "sent" events the receiver refused until they died:
// one to `one`, two to `bulk`. Waits (bounded) until all three are dead.
void makeDeadEvents(const LiveService& service, const std::string& one, const std::string& bulk) {
  ASSERT_NO_FATAL_FAILURE(sendWithCallback(service, kEventPhone, one));
  ASSERT_NO_FATAL_FAILURE(sendWithCallback(service, kBulkEventPhone, bulk));
  ASSERT_NO_FATAL_FAILURE(sendWithCallback(service, kBulkEventPhone, bulk));
  for (int i = 0; i < 300 && eventsIn("dead") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(eventsIn("dead"), 3) << service.log();
}

TEST(ConsoleBrowser, OperatorFlow) {
  ASSERT_TRUE(testing::programExists(kChromium)) << kChromium << " is missing; run scripts/setup";
  ASSERT_TRUE(testing::programExists("node")) << "node is missing; run scripts/setup";
  ASSERT_EQ(std::system(("test -d " + fixtureModules() + "/puppeteer-core").c_str()), 0)
      << "puppeteer-core is missing; scripts/test installs it";

  TestDatabase::get().reset();
  FakeTwilio twilio("ACtest", "authtoken");
  twilio.setDefault(FakeTwilio::Reply::created(""));
  // Down (500) until the events are dead, then up for the replays.
  std::atomic<bool> receiverDown{true};
  RecordingHttpServer receiver([&](const testing::RecordedRequest&) {
    return ScriptedResponse{.status = receiverDown ? 500 : 204};
  });
  LiveService service(twilio, {{"LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP", std::to_string(kCap)},
                               {"LARK_WIRE_GLOBAL_MPS", "50"},
                               {"LARK_WIRE_GLOBAL_SEGMENT_MPS", "50"},
                               {"LARK_WIRE_CALLBACK_SIGNING_SECRET", kSigningSecret},
                               {"LARK_WIRE_CALLBACK_ALLOWED_HOSTS", "http://127.0.0.1"},
                               {"LARK_WIRE_CALLBACK_RETRY_FIRST", "200ms"},
                               {"LARK_WIRE_CALLBACK_RETRY_FOR", "1s"},
                               {"LARK_WIRE_CALLBACK_TIMEOUT", "2s"},
                               {"LARK_WIRE_CALLBACK_POLL_INTERVAL", "50ms"}});
  ASSERT_TRUE(service.started()) << service.log();

  for (const char* phone : {kSendPhone, kRetryPhone, kCancelPhone, kBulkPhone, kOptOutPhone, kStopPhone,
                            kEventPhone, kBulkEventPhone}) {
    optIn(service, phone);
  }
  const std::string eventUrl = receiver.url() + "/orders/events";
  const std::string bulkEventUrl = receiver.url() + "/billing/events?tenant=7";
  ASSERT_NO_FATAL_FAILURE(makeDeadEvents(service, eventUrl, bulkEventUrl));
  receiverDown = false;
  const size_t refusedPosts = receiver.requestCount();
  // One message already sent in the last hour, for the chart.
  int status = 0;
  Json sent = service.callJson("POST", "/api/internal/messages/send",
                               Json{{"to", kSendPhone}, {"body", "Welcome aboard."}}, &status);
  ASSERT_EQ(status, 202) << sent.dump();
  ASSERT_TRUE(waitForQueueStatus(sent["message"]["queue_id"], "sent"));
  // Three items an operator has to look at.
  testing::seedQueueItem("a0000000000000000000000000000001", "stuck", kRetryPhone, 300);
  testing::seedQueueItem("a0000000000000000000000000000002", "stuck", kCancelPhone, 200);
  testing::seedQueueItem("a0000000000000000000000000000003", "stuck", kBulkPhone, 100);
  seedUsageAndDeliveryErrors();
  seedFailure();
  ASSERT_NO_FATAL_FAILURE(receiveTexts(service));

  const char* shots = std::getenv("LARK_WIRE_CONSOLE_SCREENSHOTS");
  std::map<std::string, std::string> env = {
      {"NODE_PATH", fixtureModules()},
      {"PUPPETEER_SKIP_DOWNLOAD", "1"},
      {"CONSOLE_BASE_URL", service.baseUrl()},
      {"CONSOLE_TOKEN", testing::kLiveToken},
      {"CONSOLE_CHROMIUM", kChromium},
      {"CONSOLE_SCREENSHOT_DIR", shots && *shots ? shots : std::string(LW_BINARY_DIR) + "/console-screenshots"},
      {"CONSOLE_SEND_PHONE", kSendPhone},
      {"CONSOLE_RETRY_ID", "a0000000000000000000000000000001"},
      {"CONSOLE_CANCEL_ID", "a0000000000000000000000000000002"},
      {"CONSOLE_OPT_OUT_PHONE", kOptOutPhone},
      {"CONSOLE_TMOBILE_USED", std::to_string(kUsed)},
      {"CONSOLE_TMOBILE_CAP", std::to_string(kCap)},
      {"CONSOLE_DELIVERY_ERROR_CODE", "30007"},
      {"CONSOLE_BULK_ID", "a0000000000000000000000000000003"},
      {"CONSOLE_FAILED_ERROR", kFailedError},
      {"CONSOLE_INBOUND_BODY", kInboundBody},
      {"CONSOLE_STOP_PHONE", kStopPhone},
      {"CONSOLE_DEAD_EVENT_URL", eventUrl},
      {"CONSOLE_DEAD_BULK_URL", bulkEventUrl},
      {"CONSOLE_DEAD_ERROR", "answered 500"},
  };
  ChildProcess flow({"node", std::string(LW_SOURCE_DIR) + "/tests/console/console_flow.js"}, env);
  int exit = flow.waitExit(170000);
  std::cout << flow.output();
  ASSERT_EQ(exit, 0) << "service log:\n" << service.log();
  EXPECT_NE(flow.output().find("PASS"), std::string::npos);

  // What the clicks did, as the database has it.
  EXPECT_TRUE(waitForQueueStatus("a0000000000000000000000000000001", "sent"));
  EXPECT_EQ(testing::queueStatus("a0000000000000000000000000000002"), "canceled");
  EXPECT_TRUE(waitForQueueStatus("a0000000000000000000000000000003", "sent"));
  SqlResult cancel = TestDatabase::get().must(
      "SELECT cancel_reason, last_manual_action_by FROM sms_queue WHERE id = ?",
      {std::string("a0000000000000000000000000000002")});
  ASSERT_EQ(cancel.rows.size(), 1u);
  EXPECT_EQ(cancel.rows[0].str(0), "customer asked");
  EXPECT_EQ(cancel.rows[0].str(1), "browser-test");
  SqlResult consent = TestDatabase::get().must(
      "SELECT status, status_source FROM sms_consent_numbers WHERE phone_e164 = ?",
      {std::string(kOptOutPhone)});
  ASSERT_EQ(consent.rows.size(), 1u);
  EXPECT_EQ(consent.rows[0].str(0), "out");
  EXPECT_EQ(consent.rows[0].str(1), "console");

  // The three replayed events reached the receiver once it was up, and
  // each replay is in the audit trail under the operator's name.
  EXPECT_EQ(eventsIn("delivered"), 3);
  std::set<std::string> deliveredIds;
  const std::vector<testing::RecordedRequest> posts = receiver.requests();
  for (size_t i = refusedPosts; i < posts.size(); ++i) deliveredIds.insert(posts[i].header("webhook-id"));
  SqlResult events = TestDatabase::get().must("SELECT id FROM sms_callback_events");
  ASSERT_EQ(events.rows.size(), 3u);
  for (const SqlRow& row : events.rows) EXPECT_EQ(deliveredIds.count(row.str(size_t{0})), 1u);
  SqlResult replays = TestDatabase::get().must(
      "SELECT action, performed_by FROM sms_queue_actions WHERE action LIKE 'callback_replay%' "
      "ORDER BY action");
  ASSERT_EQ(replays.rows.size(), 2u);
  EXPECT_EQ(replays.rows[0].str(0), "callback_replay");
  EXPECT_EQ(replays.rows[1].str(0), "callback_replay_url");
  EXPECT_EQ(replays.rows[0].str(1), "browser-test");
  EXPECT_EQ(replays.rows[1].str(1), "browser-test");
}

}  // namespace
}  // namespace lw
