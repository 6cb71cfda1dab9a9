/*
 * Builds an App on the shared test database and drives it inside the test process. testConfig()
 * supplies the settings, testPool() opens the pool, and makeTestApp() hands both to the App.
 * call() turns plain strings into an HttpRequest, passes it to serveHttp() and returns the filled
 * response; callInternal() adds the bearer token and goes through call().
 */
#include "support/test_app.h"

#include "core/text.h"
#include "gtest/gtest.h"

namespace lw::testing {

Config testConfig() {
  // Settings not overwritten below keep whatever loadConfig() gives them, so a test that depends
  // on one of those must set it itself.
  Config cfg = loadConfig();
  cfg.internalApiToken = kTestToken;
  cfg.databaseDsn = TestDatabase::get().dsn();
  cfg.twilioAccountSid = "ACtest";
  cfg.twilioAuthToken = "authtoken";
  cfg.twilioSenderNumber = "+15550000000";
  cfg.twilioMessagingSid = "";
  cfg.clickHouseBaseUrl = "";
  cfg.publicBaseUrl = "";
  cfg.requestTimeout = absl::Seconds(5);
  return cfg;
}

std::unique_ptr<Pool> testPool(const Config& cfg) {
  StatusOr<std::unique_ptr<Pool>> pool = Pool::open(cfg.databaseDsn);
  if (!pool.ok()) {
    ADD_FAILURE() << errorText(pool.status());
    return nullptr;
  }
  (*pool)->setLimits(PoolLimits{});
  return *std::move(pool);
}

std::unique_ptr<App> makeTestApp(Config cfg) {
  std::unique_ptr<Pool> pool = testPool(cfg);
  // testPool() has already recorded the failure, so the caller only has to check for null.
  if (!pool) return nullptr;
  return std::make_unique<App>(std::move(cfg), std::move(pool));
}

HttpResponse call(App& app, const std::string& method, const std::string& target,
                  const std::string& body, std::vector<Header> headers) {
  HttpRequest r;
  HttpResponse w;
  r.method = method;
  r.target = target;
  // The server's own decoding, and its own answer when the path does not
  // decode: the handlers never see such a request.
  if (!splitRequestTarget(target, &r.path, &r.rawQuery)) {
    w.status = 400;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.body = "400 Bad Request\n";
    return w;
  }
  r.host = "127.0.0.1:3230";
  r.remoteAddr = "127.0.0.1:40000";
  r.headers = std::move(headers);
  // A Host header from the caller replaces the default host, the last one winning; otherwise one
  // is added, so that r.host and the headers agree. The name is compared with its case, so "host"
  // does not count.
  bool hasHost = false;
  for (const auto& [k, v] : r.headers) {
    if (k == "Host") {
      hasHost = true;
      r.host = v;
    }
  }
  if (!hasHost) r.headers.emplace_back("Host", r.host);
  r.body = body;
  app.serveHttp(r, w);
  return w;
}

HttpResponse callInternal(App& app, const std::string& method, const std::string& target,
                          const std::string& body, std::vector<Header> headers) {
  headers.emplace_back("Authorization", std::string("Bearer ") + kTestToken);
  return call(app, method, target, body, std::move(headers));
}

Json bodyJson(const HttpResponse& response) {
  // The false turns off exceptions: bad input gives a discarded value, which is reported and still
  // returned.
  Json parsed = Json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << response.body;
  return parsed;
}

}  // namespace lw::testing
