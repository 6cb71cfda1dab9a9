// GET /api/internal/metrics as Prometheus sees it: the exposition passes
// `promtool check metrics`, and a real Prometheus server, scraping the
// running service with the bearer token, answers a query for a counter the
// test drove.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "support/child_process.h"
#include "support/fake_twilio.h"
#include "support/live_service.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::ChildProcess;
using testing::FakeTwilio;
using testing::LiveService;

// Owns a directory for as long as the object lives. The path is empty if it could not be created,
// which the constructor does not report; SetUp checks for it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the name must be a writable array and not a pointer
    // to a literal.
    char name[] = "/tmp/lark-wire-prometheus.XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  // The error_code overload reports a failed removal without throwing, as an exception leaving a
  // destructor would end the test program.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream closes on return, so the text is written out before a caller starts a program that
// reads the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class PrometheusTest : public ::testing::Test {
 protected:
  // The tools are looked for first, so a missing one fails with a hint before any service is
  // started. The database is reset before the service runs, so its counts start from empty tables.
  // A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(testing::programExists("promtool")) << "promtool is missing; run scripts/setup";
    ASSERT_TRUE(testing::programExists("prometheus")) << "prometheus is missing; run scripts/setup";
    testing::TestDatabase::get().reset();
    twilio_ = std::make_unique<FakeTwilio>("ACtest", "authtoken");
    service_ = std::make_unique<LiveService>(*twilio_);
    ASSERT_TRUE(service_->started()) << service_->log();
    ASSERT_FALSE(dir_.path().empty());
  }

  // EXPECT, because gtest's ASSERT macros return without a value and so work only in void
  // functions.
  std::string metrics() {
    ClientResponse r = service_->call("GET", "/api/internal/metrics");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  // Members are destroyed in reverse order: the service goes first, then the fake Twilio it was
  // given, and the directory last.
  TempDir dir_;
  std::unique_ptr<FakeTwilio> twilio_;
  std::unique_ptr<LiveService> service_;
};

TEST_F(PrometheusTest, ExpositionPassesPromtool) {
  for (int i = 0; i < 3; ++i) service_->call("GET", "/api/internal/status");
  // Counted under another code, so the series for code 200 stays at the 3 calls above.
  service_->call("GET", "/api/internal/status", "", false);  // a 401
  service_->call("GET", "/api/internal/queue/0123456789abcdef0123456789abcdef");
  service_->call("GET", "/api/internal/consent/%2B14155550123");
  service_->call("GET", "/no/such/path");

  ClientResponse r = service_->call("GET", "/api/internal/metrics");
  ASSERT_EQ(r.status, 200);
  bool textFormat = false;
  // Header names are case-insensitive, so they are compared one by one. The prefix match on the
  // value lets parameters such as a charset follow the version.
  for (const auto& [name, value] : r.headers) {
    if (absl::EqualsIgnoreCase(name, "Content-Type")) {
      textFormat = value.starts_with("text/plain; version=0.0.4");
    }
  }
  EXPECT_TRUE(textFormat);
  EXPECT_EQ(service_->call("GET", "/api/internal/metrics", "", false).status, 401);

  const std::string file = dir_.path() + "/metrics.txt";
  writeFile(file, r.body);
  // The path is passed as $1 and so needs no quoting inside the command; the second "sh" only
  // fills $0. promtool reads the exposition from standard input.
  testing::ChildResult check =
      testing::runChild({"sh", "-c", "promtool check metrics < \"$1\"", "sh", file}, {}, 30000);
  EXPECT_EQ(check.exitStatus, 0) << check.output << "\n" << r.body;

  EXPECT_NE(r.body.find("lark_wire_http_requests_total{method=\"GET\",route=\"/api/internal/status\","
                        "code=\"200\"} 3"),
            std::string::npos)
      << r.body;
  // Labels carry the route's pattern, not the path requested, so looking up many ids adds no new
  // series. Paths that match no route share the label "unmatched" for the same reason.
  EXPECT_NE(r.body.find("route=\"/api/internal/queue/{id}\",code=\"404\""), std::string::npos);
  EXPECT_NE(r.body.find("route=\"/api/internal/consent/{phone}\""), std::string::npos);
  EXPECT_NE(r.body.find("route=\"unmatched\",code=\"404\""), std::string::npos);
  // Nothing a caller sent ends up in a label.
  EXPECT_FALSE(RE2::PartialMatch(r.body, R"(\+?1?4155550123)")) << r.body;
  EXPECT_EQ(r.body.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body.find("/no/such/path"), std::string::npos);
}

// Waits (bounded) until the exposition holds `line`.
bool waitForLine(LiveService& service, const std::string& line) {
  // 100 tries with 100 ms between them, so about 10 seconds plus the time the calls take. The
  // polling itself adds to the request counters of the metrics route, so don't wait for an exact
  // count of those.
  for (int i = 0; i < 100; ++i) {
    if (service.call("GET", "/api/internal/metrics").body.find(line) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(PrometheusTest, EveryFamilyIsExposedAndCountsWhatHappened) {
  int status = 0;
  // Consent has to be stored first, or the send below would be refused. Turning the confirmation
  // off keeps the later totals at one message.
  service_->callJson("PUT", "/api/internal/consent/%2B14155550123",
                     Json{{"status", "in"}, {"source", "signup_form"}, {"send_confirmation", false}},
                     &status);
  ASSERT_EQ(status, 200);
  service_->callJson("POST", "/api/internal/messages/send",
                     Json{{"to", "+14155550123"}, {"body", "Your order has shipped."}}, &status);
  // 202 means queued, not sent: the worker sends it afterwards, which is why the counters are
  // waited for below.
  ASSERT_EQ(status, 202);
  // Has no Twilio signature header, so it must be refused with 403. It raises the signature
  // failure counter, while its STOP must not be acted on: opt_out is expected to stay 0 below.
  ClientRequest unsigned_;
  unsigned_.url = service_->baseUrl() + "/webhooks/twilio/inbound";
  unsigned_.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  unsigned_.body = "From=%2B14155550123&Body=STOP";
  ASSERT_EQ(HttpClient(absl::Seconds(5)).send(unsigned_)->status, 403);

  // The worker records the send, then the rows, then goes idle.
  for (const char* line : {"lark_wire_sends_total{outcome=\"sent\"} 1\n",
                           "lark_wire_queue_items{status=\"sent\"} 1\n",
                           "lark_wire_worker_state{state=\"idle\"} 1\n"}) {
    EXPECT_TRUE(waitForLine(*service_, line)) << line;
  }
  // Taken once the worker is idle, so one snapshot can be checked for all the remaining lines.
  // Those with 0 show that a family is exposed before anything is counted in it; the # TYPE lines
  // check presence alone. Histogram buckets are cumulative, so the +Inf one holds the single POST.
  std::string text = metrics();
  for (const char* line : {
           "lark_wire_queue_items{status=\"stuck\"} 0\n",
           "lark_wire_sends_in_flight 0\n",
           "lark_wire_twilio_request_duration_seconds_count{result=\"accepted\"} 1\n",
           "lark_wire_webhook_signature_failures_total{webhook=\"inbound\"} 1\n",
           "lark_wire_inbound_keywords_total{action=\"opt_out\"} 0\n",
           "lark_wire_consent_changes_total{source=\"signup_form\",status=\"in\"} 1\n",
           "lark_wire_tmobile_segments_used 0\n",
           "lark_wire_tmobile_segments_cap 2000\n",
           "lark_wire_clickhouse_rows_total{result=\"dropped\"} 0\n",
           "# TYPE lark_wire_send_errors_total counter\n",
           "# TYPE lark_wire_db_pool_connections_open gauge\n",
           "# TYPE lark_wire_db_pool_connections_in_use gauge\n",
           "# TYPE lark_wire_db_pool_waits_total counter\n",
           "lark_wire_http_request_duration_seconds_bucket{method=\"POST\","
           "route=\"/api/internal/messages/send\",le=\"+Inf\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_FALSE(RE2::PartialMatch(text, R"(4155550123)")) << text;
}

TEST_F(PrometheusTest, PrometheusScrapesWithTheTokenAndAnswersAQuery) {
  // Made before Prometheus starts, so its first successful scrape already reads 5. Nothing later
  // in the test calls this route, so the value stays there.
  for (int i = 0; i < 5; ++i) service_->call("GET", "/api/internal/limits");
  const std::string config = dir_.path() + "/prometheus.yml";
  // Scrapes each second to keep the wait short. The token is needed because the endpoint answers
  // 401 without it.
  writeFile(config,
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "scrape_configs:\n"
            "  - job_name: lark-wire\n"
            "    metrics_path: /api/internal/metrics\n"
            "    authorization:\n"
            "      type: Bearer\n"
            "      credentials: " + std::string(testing::kLiveToken) + "\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(service_->port()) + "']\n");
  // Port 0 lets the system choose a free port, so parallel runs don't collide; the chosen one is
  // found out below. Its data goes in the temporary directory and is removed with it.
  ChildProcess prometheus(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
       "--web.listen-address=127.0.0.1:0", "--log.level=warn"},
      {});
  ASSERT_TRUE(prometheus.started());
  const int port = prometheus.listeningPort(30000);
  ASSERT_GT(port, 0) << prometheus.output();

  HttpClient client(absl::Seconds(5));
  // Braces, quotes and equals signs in the query would not survive in a URL unescaped.
  const std::string query = queryEscape(
      "lark_wire_http_requests_total{job=\"lark-wire\",route=\"/api/internal/limits\",code=\"200\"}");
  // Bounded by a deadline, not a count: a loaded machine may take a while to
  // start the server and run its first scrapes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Starts below zero, so a query that was never answered shows up differently from a counter at
  // 0.
  double value = -1;
  // Holds the latest reply or error, so a timeout can report what Prometheus last said.
  std::string last;
  while (value < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    StatusOr<ClientResponse> r = client.send(
        {.method = "GET",
         .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + query});
    // Refused connections are expected while the server starts, so an error means try again, not
    // fail.
    if (!r.ok()) {
      last = errorText(r.status());
      continue;
    }
    last = absl::StrCat(r->status, " ", r->body);
    if (r->status != 200) continue;
    // With exceptions off, a body that isn't JSON gives a discarded value and another try. An
    // empty result is normal too: no scrape has stored the series yet.
    Json answer = Json::parse(r->body, nullptr, false);
    if (answer.is_discarded() || answer["data"]["result"].empty()) continue;
    // Prometheus gives a sample as a pair of timestamp and value, with the value as a string:
    // [1700000000, "5"] gives 5.
    value = std::stod(answer["data"]["result"][0]["value"][1].get<std::string>());
  }
  EXPECT_EQ(value, 5) << "port " << port << ": " << last << "\n" << prometheus.output();
  // SIGTERM asks for an orderly shutdown, which should exit with 0. Waiting for it here means the
  // data directory is still there while the server finishes writing.
  prometheus.signal(SIGTERM);
  EXPECT_EQ(prometheus.waitExit(20000), 0) << prometheus.output();
}

}  // namespace
}  // namespace lw
