// The test configuration and pools on the test database, an App wired to
// them, and calls into its HTTP front without a socket.
#ifndef LARK_WIRE_TESTS_SUPPORT_TEST_APP_H_
#define LARK_WIRE_TESTS_SUPPORT_TEST_APP_H_

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/test_db.h"

namespace lw::testing {

inline constexpr char kTestToken[] = "test-token-0123456789abcdef0123456789abcdef";

// A config for tests: token kTestToken, the test database, no ClickHouse,
// Twilio credentials "ACtest"/"authtoken", sender "+15550000000".
Config testConfig();

// A pool on cfg.databaseDsn with the default limits; null (and a failed
// test) when the DSN does not parse. Connections open lazily.
std::unique_ptr<Pool> testPool(const Config& cfg);

// An App on the shared test database (TestDatabase::get()) with `cfg`. The
// worker is not started.
std::unique_ptr<App> makeTestApp(Config cfg = testConfig());

// Runs a request through app.serveHttp. `target` may hold a query.
HttpResponse call(App& app, const std::string& method, const std::string& target,
                  const std::string& body = "", std::vector<Header> headers = {});
// The same with the bearer token of testConfig() added.
HttpResponse callInternal(App& app, const std::string& method, const std::string& target,
                          const std::string& body = "", std::vector<Header> headers = {});

// Parses a response body as JSON; a failed test on bad JSON.
Json bodyJson(const HttpResponse& response);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_TEST_APP_H_
