// What the key tests share: a fresh database and App, applications made
// through the operators' API, and requests sent with a given key from a
// given address.
#ifndef LARK_WIRE_TESTS_AUTH_KEY_FIXTURE_H_
#define LARK_WIRE_TESTS_AUTH_KEY_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw::testing {

struct IssuedKey {
  std::string appId;
  std::string key;
  std::string prefix;
};

// A request to `app` with "Authorization: Bearer <key>" from `remoteAddr`.
inline HttpResponse callWithKey(App& app, const std::string& key, const std::string& method,
                                const std::string& target, const std::string& body = "",
                                std::vector<Header> headers = {},
                                const std::string& remoteAddr = "127.0.0.1:40000") {
  HttpRequest r;
  HttpResponse w;
  r.method = method;
  r.target = target;
  EXPECT_TRUE(splitRequestTarget(target, &r.path, &r.rawQuery));
  r.host = "127.0.0.1:3230";
  r.remoteAddr = remoteAddr;
  r.headers = std::move(headers);
  r.headers.emplace_back("Host", r.host);
  if (!key.empty()) r.headers.emplace_back("Authorization", "Bearer " + key);
  r.body = body;
  app.serveHttp(r, w);
  return w;
}

// Creates an application through the API with the admin token; `extra`
// holds further fields of the request (limits).
inline IssuedKey createApplication(App& app, const std::string& name, const Json& scopes,
                                   Json extra = Json::object()) {
  extra["name"] = name;
  extra["scopes"] = scopes;
  HttpResponse w = callInternal(app, "POST", "/api/internal/applications", encodeJson(extra),
                                {{"Content-Type", "application/json"}});
  EXPECT_EQ(w.status, 201) << w.body;
  Json j = bodyJson(w);
  return {j["application"].value("id", ""), j["key"].value("key", ""),
          j["key"].value("prefix", "")};
}

inline void optIn(const std::string& phone) {
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', "
      "'test') ON DUPLICATE KEY UPDATE status = 'in'",
      {phone});
}

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    app_ = makeTestApp(config());
    ASSERT_NE(app_, nullptr);
  }
  virtual Config config() { return testConfig(); }

  HttpResponse send(const std::string& key, const Json& body) {
    return callWithKey(*app_, key, "POST", "/api/internal/messages/send", encodeJson(body),
                       {{"Content-Type", "application/json"}});
  }

  std::unique_ptr<App> app_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_AUTH_KEY_FIXTURE_H_
