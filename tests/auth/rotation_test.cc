// Rotating a key across two instances on one database: both keys work,
// a third is refused, and a revocation made on one instance reaches the
// other within 5 seconds while the second key keeps working.
#include <chrono>
#include <thread>

#include "auth/key_fixture.h"

namespace lw {
namespace {

using testing::callWithKey;
using testing::createApplication;
using testing::KeyTest;
using namespace std::chrono_literals;

TEST_F(KeyTest, RevocationReachesASecondInstanceWithinFiveSeconds) {
  std::unique_ptr<App> second = testing::makeTestApp(testing::testConfig());
  ASSERT_NE(second, nullptr);
  const testing::IssuedKey first = createApplication(*app_, "billing", Json::array({"send"}));
  HttpResponse added = testing::callInternal(
      *app_, "POST", "/api/internal/applications/" + first.appId + "/keys",
      R"({"scopes":["send"]})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string next = testing::bodyJson(added)["key"]["key"];
  // Two live keys at most.
  EXPECT_EQ(testing::callInternal(*app_, "POST",
                                  "/api/internal/applications/" + first.appId + "/keys", "{}")
                .status,
            409);
  // Both work on the other instance (and are now in its cache).
  EXPECT_EQ(callWithKey(*second, first.key, "GET", "/api/internal/whoami").status, 200);
  EXPECT_EQ(callWithKey(*second, next, "GET", "/api/internal/whoami").status, 200);

  const auto revokedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::callInternal(*app_, "POST",
                                  "/api/internal/applications/" + first.appId + "/revoke-key",
                                  encodeJson(Json{{"prefix", first.prefix}}))
                .status,
            200);
  int status = 200;
  while (status == 200 && std::chrono::steady_clock::now() - revokedAt < 6s) {
    status = callWithKey(*second, first.key, "GET", "/api/internal/whoami").status;
    if (status == 200) std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - revokedAt;
  EXPECT_EQ(status, 401);
  EXPECT_LT(took, 5s);
  std::printf("revocation reached the second instance after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(callWithKey(*second, next, "GET", "/api/internal/whoami").status, 200);
  // Every change is in the application's audit trail, naming who made it.
  SqlResult audit = testing::TestDatabase::get().must(
      "SELECT action, COALESCE(key_prefix, '') AS key_prefix, performed_by FROM "
      "sms_application_audit WHERE application_id = ? ORDER BY id",
      {first.appId});
  ASSERT_EQ(audit.rows.size(), 4u);
  EXPECT_EQ(audit.rows[0].str("action"), "create_application");
  EXPECT_EQ(audit.rows[2].str("action"), "add_key");
  EXPECT_EQ(audit.rows[3].str("action"), "revoke_key");
  EXPECT_EQ(audit.rows[3].str("key_prefix"), first.prefix);
  EXPECT_EQ(audit.rows[3].str("performed_by"), "admin");
}

TEST_F(KeyTest, ListingShowsPrefixesButNeverKeysOrHashes) {
  const testing::IssuedKey k = createApplication(
      *app_, "listed", Json::array({"send", "read"}),
      Json{{"callback_signing_secret", "whsec_c2VjcmV0LWNhbGxiYWNrLWtleS0x"}, {"messages_per_day", 10}});
  HttpResponse w = testing::callInternal(*app_, "GET", "/api/internal/applications");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body.find(k.key), std::string::npos);
  EXPECT_EQ(w.body.find(k.key.substr(k.prefix.size())), std::string::npos);
  EXPECT_EQ(w.body.find("whsec_c2VjcmV0LWNhbGxiYWNrLWtleS0x"), std::string::npos);
  Json app = testing::bodyJson(w)["items"][0];
  EXPECT_EQ(app["keys"][0]["prefix"], k.prefix);
  EXPECT_EQ(app["has_callback_signing_secret"], true);
  EXPECT_EQ(app["messages_per_day"], 10);
  // The secret stays usable for signing callback events.
  StatusOr<std::optional<ApplicationCallback>> cb = app_->applicationsForTest().callback(k.appId);
  ASSERT_TRUE(cb.ok() && cb->has_value());
  EXPECT_EQ((*cb)->signingSecret, "whsec_c2VjcmV0LWNhbGxiYWNrLWtleS0x");
}

}  // namespace
}  // namespace lw
