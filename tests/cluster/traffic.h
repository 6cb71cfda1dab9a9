// A bounded stream of what reaches the service in production, spread over
// several instances: sends with an Idempotency-Key, signed "delivered"
// status callbacks for what the fake Twilio accepted, and inbound STOPs.
// A 503 (or a 409 for a key whose first try is still held) is tried again
// with the same key, as a client and Twilio would; every other answer is
// recorded as it came, so the test can say which were wrong.
#ifndef LARK_WIRE_TESTS_CLUSTER_TRAFFIC_H_
#define LARK_WIRE_TESTS_CLUSTER_TRAFFIC_H_

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/http_client.h"
#include "core/json.h"
#include "support/fake_twilio.h"
#include "support/live_service.h"
#include "support/twilio_signer.h"

namespace lw::testing {

using TrafficClock = std::chrono::steady_clock;

// Where Twilio believes the service is: the signatures are made for it.
inline constexpr char kClusterPublicBase[] = "http://127.0.0.1:9/lw";

class Traffic {
 public:
  struct Accepted {
    std::string body;
    std::string phone;
    std::string queueId;
    std::string messageId;
    TrafficClock::time_point at;
  };

  struct Settings {
    int senders = 4;
    std::chrono::milliseconds sendEvery{130};  // per sender
    size_t callbacksSigned = 600;
    // Each STOP is sent once this long after start, to the numbers below.
    std::vector<std::chrono::milliseconds> stopAfter;
    // How long a request caught by a fault is tried again at most: a send
    // whose key stayed reserved (its answer lost with the node) answers
    // 409 until the reservation is a minute old, by the clock of a node
    // that may run behind.
    std::chrono::seconds retryFor{90};
  };

  Traffic(std::vector<const LiveService*> instances, const FakeTwilio& fake,
          std::vector<std::string> phones, std::vector<std::string> stopPhones, Settings settings)
      : instances_(std::move(instances)),
        fake_(fake),
        phones_(std::move(phones)),
        stopPhones_(std::move(stopPhones)),
        settings_(std::move(settings)) {
    signAll();
  }
  ~Traffic() { stop(); }

  // False when the signatures could not be made (the test has failed).
  bool ready() const {
    return signatures_.size() == settings_.callbacksSigned + stopPhones_.size();
  }

  void start() {
    startedAt_ = TrafficClock::now();
    for (int t = 0; t < settings_.senders; ++t) threads_.emplace_back([this, t] { sendLoop(t); });
    threads_.emplace_back([this] { callbackLoop(); });
    threads_.emplace_back([this] { stopLoop(); });
  }

  // Ends the stream; requests under way finish (their retries included).
  void stop() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<Accepted> accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // Answers that no client may get: 500s, transport failures, retries that
  // never ended.
  std::vector<std::string> wrongAnswers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wrong_;
  }
  // When each STOP's 200 came back.
  std::map<std::string, TrafficClock::time_point> stoppedAt() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stoppedAt_;
  }
  // SIDs whose "delivered" callback was answered 200.
  std::set<std::string> delivered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_;
  }
  // Answers by status, every try counted.
  std::map<int, int> statuses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }

 private:
  static std::string sidOf(size_t n) { return absl::StrCat("SMfake", n); }

  QueryPairs callbackForm(size_t n) const {
    return {{"MessageSid", sidOf(n)}, {"MessageStatus", "delivered"}, {"AccountSid", "ACtest"}};
  }
  QueryPairs stopForm(size_t i) const {
    return {{"From", stopPhones_[i]},
            {"To", "+15550000000"},
            {"Body", "STOP"},
            {"MessageSid", absl::StrCat("SMinboundstop", i)},
            {"AccountSid", "ACtest"}};
  }

  void signAll() {
    std::vector<SignRequest> requests;
    const std::string status = std::string(kClusterPublicBase) + "/webhooks/twilio/status";
    const std::string inbound = std::string(kClusterPublicBase) + "/webhooks/twilio/inbound";
    for (size_t n = 1; n <= settings_.callbacksSigned; ++n) {
      requests.push_back({"authtoken", status, callbackForm(n)});
    }
    for (size_t i = 0; i < stopPhones_.size(); ++i) {
      requests.push_back({"authtoken", inbound, stopForm(i)});
    }
    signatures_ = twilioSignatures(requests);
  }

  const LiveService& instance(size_t i) const { return *instances_[i % instances_.size()]; }

  // Sends until the answer is final (not 503, nor a held key's 409); false
  // with the last answer recorded as wrong otherwise.
  bool exchange(const std::string& what, size_t turn, const ClientRequest& base,
                ClientResponse* out) {
    const auto giveUpAt = TrafficClock::now() + settings_.retryFor;
    for (size_t attempt = 0;; ++attempt) {
      const LiveService& to = instance(turn + attempt);
      ClientRequest request = base;
      request.url = to.baseUrl() + base.url;
      request.timeout = absl::Seconds(30);
      StatusOr<ClientResponse> r = client_.send(request);
      const int status = r.ok() ? r->status : 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++statuses_[status];
      }
      const bool held = status == 409 && r->body.find("still being processed") != std::string::npos;
      if (status != 503 && !held && status != 0) {
        *out = *r;
        return true;
      }
      if (TrafficClock::now() > giveUpAt) {
        recordWrong(absl::StrCat(what, ": still ", status, " after retrying"));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void recordWrong(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    wrong_.push_back(std::move(what));
  }

  void sendLoop(int t) {
    for (int i = 0; !stopping_; ++i) {
      const std::string phone = phones_[(t * 7 + i) % phones_.size()];
      const std::string body = absl::StrCat("t", t, "-", i);
      ClientRequest request{.method = "POST", .url = "/api/internal/messages/send"};
      request.headers = {{"Content-Type", "application/json"},
                         {"Authorization", std::string("Bearer ") + kLiveToken},
                         {"Idempotency-Key", absl::StrCat("key-", body)}};
      request.body = Json{{"to", phone}, {"body", body}}.dump();
      ClientResponse answer;
      if (exchange("send " + body, t + i, request, &answer)) {
        Json json = Json::parse(answer.body, nullptr, false);
        if (answer.status == 202 && json.is_object() && json["message"].is_object()) {
          std::lock_guard<std::mutex> lock(mu_);
          const Json& m = json["message"];
          accepted_.push_back({body, phone, m.value("queue_id", std::string()),
                               m.value("id", std::string()), TrafficClock::now()});
        } else if (answer.status != 403) {
          recordWrong(absl::StrCat("send ", body, ": ", answer.status, " ", answer.body));
        }
      }
      std::this_thread::sleep_for(settings_.sendEvery);
    }
  }

  ClientRequest signedPost(const std::string& path, const QueryPairs& form,
                           const std::string& signature) const {
    ClientRequest request{.method = "POST", .url = path};
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"X-Twilio-Signature", signature}};
    request.body = encodeForm(form);
    return request;
  }

  void callbackLoop() {
    for (size_t n = 1; n <= settings_.callbacksSigned;) {
      if (fake_.acceptedCount() < n) {
        if (stopping_ && callbacksDrained()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ClientResponse answer;
      if (exchange("callback " + sidOf(n), n,
                   signedPost("/webhooks/twilio/status", callbackForm(n), signatures_[n - 1]),
                   &answer)) {
        if (answer.status == 200) {
          std::lock_guard<std::mutex> lock(mu_);
          delivered_.insert(sidOf(n));
        } else {
          recordWrong(absl::StrCat("callback ", sidOf(n), ": ", answer.status));
        }
      }
      ++n;
    }
  }

  // Once stopped, callbacks go on only while the worker still posts.
  bool callbacksDrained() {
    const size_t now = fake_.acceptedCount();
    if (now != lastAccepted_) {
      lastAccepted_ = now;
      quietSince_ = TrafficClock::now();
      return false;
    }
    return TrafficClock::now() - quietSince_ > std::chrono::seconds(20);
  }

  void stopLoop() {
    for (size_t i = 0; i < stopPhones_.size() && i < settings_.stopAfter.size(); ++i) {
      while (!stopping_ && TrafficClock::now() < startedAt_ + settings_.stopAfter[i]) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stopping_) return;
      const size_t n = settings_.callbacksSigned + i;
      ClientResponse answer;
      if (!exchange("STOP " + std::to_string(i), i,
                    signedPost("/webhooks/twilio/inbound", stopForm(i), signatures_[n]),
                    &answer)) {
        continue;
      }
      if (answer.status != 200) {
        recordWrong(absl::StrCat("STOP ", i, ": ", answer.status));
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      stoppedAt_[stopPhones_[i]] = TrafficClock::now();
    }
  }

  std::vector<const LiveService*> instances_;
  const FakeTwilio& fake_;
  std::vector<std::string> phones_;
  std::vector<std::string> stopPhones_;
  Settings settings_;
  std::vector<std::string> signatures_;
  HttpClient client_{absl::Seconds(30)};
  std::atomic<bool> stopping_{false};
  TrafficClock::time_point startedAt_;
  std::vector<std::thread> threads_;
  size_t lastAccepted_ = 0;
  TrafficClock::time_point quietSince_ = TrafficClock::now();

  mutable std::mutex mu_;
  std::vector<Accepted> accepted_;
  std::vector<std::string> wrong_;
  std::map<std::string, TrafficClock::time_point> stoppedAt_;
  std::set<std::string> delivered_;
  std::map<int, int> statuses_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_CLUSTER_TRAFFIC_H_
