/*
 * Starts the service as a child process and makes HTTP calls to it. The constructor merges the
 * settings, waits for the listening log line, reads the port from the process and then polls
 * /health; call() and callJson() build on that port. Each step that fails leaves started_ false
 * instead of throwing, so a test has to check started() before its first call.
 */
#include "support/live_service.h"

#include <chrono>
#include <thread>

#include "support/test_db.h"

namespace lw::testing {

LiveService::LiveService(const FakeTwilio& twilio, std::map<std::string, std::string> extra) {
  // A test that names its own database (a cluster's) needs no test server.
  const bool ownDatabase = extra.count("LARK_WIRE_MARIADB_DSN") > 0;
  std::map<std::string, std::string> env = {
      {"LARK_WIRE_INTERNAL_API_TOKEN", kLiveToken},
      {"LARK_WIRE_MARIADB_DSN", ownDatabase ? "" : TestDatabase::get().dsn()},
      {"LARK_WIRE_HOST", "127.0.0.1"},
      {"LARK_WIRE_PORT", "0"},  // the kernel picks; read back below
      {"LARK_WIRE_TWILIO_API_BASE_URL", twilio.baseUrl()},
      {"TWILIO_ACCOUNT_SID", "ACtest"},
      {"TWILIO_AUTH_TOKEN", "authtoken"},
      {"TWILIO_SENDER_NUMBER", "+15550000000"},
      {"TZ", "UTC"},
  };
  for (auto& [k, v] : extra) env[k] = v;
  process_ = std::make_unique<ServiceProcess>(env);
  if (!process_->waitForLog("listening on", 20000)) return;
  port_ = process_->listeningPort(20000);
  if (port_ == 0) return;
  // Up to 100 tries with 100 ms between them, so about 10 s of pauses plus the time the requests
  // take.
  for (int i = 0; i < 100 && !started_; ++i) {
    StatusOr<ClientResponse> r = client_.send({.method = "GET", .url = baseUrl() + "/health"});
    started_ = r.ok() && r->status == 200;
    if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string LiveService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

ClientResponse LiveService::call(const std::string& method, const std::string& path,
                                 const std::string& body, bool auth) const {
  ClientRequest request;
  request.method = method;
  request.url = baseUrl() + path;
  request.body = body;
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  if (auth) request.headers.emplace_back("Authorization", std::string("Bearer ") + kLiveToken);
  StatusOr<ClientResponse> r = client_.send(request);
  // A failed exchange comes back as a default ClientResponse, without its error text.
  return r.ok() ? *r : ClientResponse{};
}

Json LiveService::callJson(const std::string& method, const std::string& path, const Json& body,
                           int* status) const {
  ClientResponse r = call(method, path, body.is_null() ? "" : body.dump());
  if (status) *status = r.status;
  // Exceptions are off: a body that is not JSON gives a discarded value instead of a throw.
  return Json::parse(r.body, nullptr, false);
}

}  // namespace lw::testing
