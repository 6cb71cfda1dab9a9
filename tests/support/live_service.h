// The lark-wire binary running as a child process on the test database, with
// the fake Twilio as its Twilio, on a loopback port; and calls to it over
// real HTTP.
#ifndef LARK_WIRE_TESTS_SUPPORT_LIVE_SERVICE_H_
#define LARK_WIRE_TESTS_SUPPORT_LIVE_SERVICE_H_

#include <map>
#include <memory>
#include <string>

#include "core/http_client.h"
#include "core/json.h"
#include "support/fake_twilio.h"
#include "support/service_process.h"

namespace lw::testing {

inline constexpr char kLiveToken[] = "live-test-token-0123456789abcdef0123456789";

class LiveService {
 public:
  // Starts the binary with the fake's credentials and `extra` settings;
  // started() tells whether it answers /health.
  LiveService(const FakeTwilio& twilio, std::map<std::string, std::string> extra = {});

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string baseUrl() const;
  std::string log() const { return process_->log(); }
  // Waits until the log holds `text`; false after `timeoutMs` or once the
  // process ended without it.
  bool waitForLog(const std::string& text, int timeoutMs) {
    return process_->waitForLog(text, timeoutMs);
  }
  void signal(int sig) { process_->signal(sig); }

  // An exchange with the service; `path` starts with "/". With `auth` the
  // internal API token goes along as a bearer token.
  ClientResponse call(const std::string& method, const std::string& path,
                      const std::string& body = "", bool auth = true) const;
  // The same, with the answer read as JSON (null when it is not JSON).
  Json callJson(const std::string& method, const std::string& path, const Json& body = nullptr,
                int* status = nullptr) const;

 private:
  int port_ = 0;
  bool started_ = false;
  HttpClient client_{absl::Seconds(20)};
  std::unique_ptr<ServiceProcess> process_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_LIVE_SERVICE_H_
