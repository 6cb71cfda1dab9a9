// Which keys open which routes: every scope against every route group,
// the administrator token, and the refusals that say nothing.
#include <string>

#include "app/routes.h"
#include "auth/key_fixture.h"
#include "auth/route_scopes.h"

namespace lw {
namespace {

using testing::callWithKey;
using testing::createApplication;
using testing::KeyTest;

// One sample request standing for a group of routes. `opens` is a mask of scopes, and any one of
// them is enough to get in.
struct Group {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  uint32_t opens;  // scopes that open it
};

// Turns a scope into a mask value that can be joined with | and tested with &. This works only
// while each scope has a bit of its own.
constexpr uint32_t bit(Scope s) { return static_cast<uint32_t>(s); }

// Each request must succeed on a freshly reset database, since the tests take any status below 400
// as opened. Only "own messages" opens to two scopes. The admin scope opens the "admin" group
// alone, unlike the administrator token, which opens all of them.
const Group kGroups[] = {
    {"send", "POST", "/api/internal/messages/validate", R"({"body":"hello"})", bit(Scope::kSend)},
    {"own messages", "GET", "/api/internal/messages/outbound", "",
     bit(Scope::kSend) | bit(Scope::kRead)},
    {"read", "GET", "/api/internal/queue/counts", "", bit(Scope::kRead)},
    {"operate", "POST", "/api/internal/queue/retry-stuck", "", bit(Scope::kOperate)},
    {"metrics", "GET", "/api/internal/metrics", "", bit(Scope::kMetrics)},
    {"admin", "GET", "/api/internal/applications", "", bit(Scope::kAdmin)},
};

// Pairs the name used in the API's JSON with its enumerator. A new scope is tested only once it
// has a row here.
const std::pair<const char*, Scope> kScopes[] = {{"send", Scope::kSend},
                                                 {"read", Scope::kRead},
                                                 {"operate", Scope::kOperate},
                                                 {"metrics", Scope::kMetrics},
                                                 {"admin", Scope::kAdmin}};

// Tries five keys of one scope each on six groups, 30 requests in all. Seven should open: two each
// for send and read, one each for operate, metrics and admin. The other 23 must answer 403 and
// name a scope.
TEST_F(KeyTest, EachScopeOpensItsRouteGroupsAndNoOther) {
  for (const auto& [scopeName, scope] : kScopes) {
    const testing::IssuedKey k =
        createApplication(*app_, std::string("app-") + scopeName, Json::array({scopeName}));
    for (const Group& g : kGroups) {
      HttpResponse w = callWithKey(*app_, k.key, g.method, g.target, g.body,
                                   {{"Content-Type", "application/json"}});
      // For example, a read key on "own messages" gives (send | read) & read, which is not zero,
      // so it opens; an operate key gives zero there.
      const bool opens = (g.opens & bit(scope)) != 0;
      SCOPED_TRACE(std::string(scopeName) + " key on " + g.name + ": " + w.body);
      if (opens) {
        EXPECT_LT(w.status, 400);
      } else {
        EXPECT_EQ(w.status, 403);
        EXPECT_FALSE(testing::bodyJson(w).value("required_scope", "").empty());
      }
    }
    // Any valid key may ask who it is.
    HttpResponse who = callWithKey(*app_, k.key, "GET", "/api/internal/whoami");
    EXPECT_EQ(who.status, 200);
    EXPECT_EQ(testing::bodyJson(who)["key_prefix"], k.prefix);
  }
}

// A caller with too narrow a key learns which scope to ask for. The second request has an invalid
// number and no text, yet the answer is about the scope, so the scope is checked before the body.
TEST_F(KeyTest, RefusalNamesTheScopeTheRouteNeeds) {
  const testing::IssuedKey k = createApplication(*app_, "metrics-only", Json::array({"metrics"}));
  HttpResponse w = callWithKey(*app_, k.key, "PUT", "/api/internal/consent/%2B14155550123",
                               R"({"status":"in"})");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(testing::bodyJson(w)["required_scope"], "operate");
  w = callWithKey(*app_, k.key, "POST", "/api/internal/messages/send", R"({"to":"x"})");
  EXPECT_EQ(testing::bodyJson(w)["required_scope"], "send");
}

TEST_F(KeyTest, AdministratorTokenOpensEveryGroup) {
  for (const Group& g : kGroups) {
    HttpResponse w = callWithKey(*app_, testing::kTestToken, g.method, g.target, g.body,
                                 {{"Content-Type", "application/json"}});
    EXPECT_LT(w.status, 400) << g.name << ": " << w.body;
  }
}

// Sends no requests; it compares the route list with the scope table, so a route added without a
// scope row fails here.
TEST_F(KeyTest, EveryRouteHasARowInTheScopeTable) {
  for (const InternalRoute& route : internalRoutes()) {
    std::string path = std::string(route.path);
    // A route that is not an exact match needs something in its variable part, and "x" fills it: a
    // path of /queue/ with the suffix /retry becomes /queue/x/retry.
    if (route.match != RouteMatch::kExact) path += "x" + std::string(route.suffix);
    // The route list leaves out the common /api/internal prefix, while the scope table is looked
    // up by the full pattern, so the prefix is added first.
    const std::string_view pattern = routePattern(route.method, "/api/internal" + path);
    EXPECT_TRUE(hasRouteScopes(route.method, pattern)) << route.method << " " << pattern;
  }
}

// The four keys fail for different reasons, but the answers must be identical, so that a caller
// cannot learn whether a key was ever issued.
TEST_F(KeyTest, MalformedUnknownAndRevokedKeysGetTheSameAnswer) {
  const testing::IssuedKey k = createApplication(*app_, "to-revoke", Json::array({"send"}));
  HttpResponse revoke = testing::callInternal(
      *app_, "POST", "/api/internal/applications/" + k.appId + "/revoke-key",
      encodeJson(Json{{"prefix", k.prefix}}));
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  std::string unknown = k.key;
  // Changes only the last character, keeping the length and the prefix of a real key. The test for
  // 'A' makes sure it does change: a final 'A' becomes 'B', anything else becomes 'A'.
  unknown.back() = unknown.back() == 'A' ? 'B' : 'A';
  const std::string keys[] = {"lw_short", unknown, k.key,
                              "lw_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  for (const std::string& key : keys) {
    HttpResponse w = callWithKey(*app_, key, "GET", "/api/internal/whoami");
    EXPECT_EQ(w.status, 401);
    // The whole body is compared, so even a small difference in wording between the cases would
    // fail.
    EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
  }
  // A bare key, without "Bearer", is refused too.
  HttpResponse bare = testing::call(*app_, "GET", "/api/internal/whoami", "",
                                    {{"Authorization", unknown}});
  EXPECT_EQ(bare.status, 401);
}

// Lowers the limit on failed authentications to 3 a minute. KeyTest::SetUp picks this up through
// the virtual config().
class ThrottledKeyTest : public KeyTest {
 protected:
  Config config() override {
    Config cfg = testing::testConfig();
    cfg.authFailuresPerMinute = 3;
    return cfg;
  }
};

TEST_F(ThrottledKeyTest, AnAddressThatFailsTooOftenIsRefusedEvenWithAGoodKey) {
  const std::string guesser = "203.0.113.7:5000";
  // All three failures still get the plain 401; the block begins with the request after them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(callWithKey(*app_, "lw_guess", "GET", "/api/internal/whoami", "", {}, guesser).status,
              401);
  }
  HttpResponse w =
      callWithKey(*app_, testing::kTestToken, "GET", "/api/internal/whoami", "", {}, guesser);
  // The token is valid, so a 429 here shows that the address is judged before the token can let
  // the request through.
  EXPECT_EQ(w.status, 429);
  EXPECT_FALSE(w.header("Retry-After").empty());
  // Another address is not held back.
  EXPECT_EQ(callWithKey(*app_, testing::kTestToken, "GET", "/api/internal/whoami", "", {},
                        "198.51.100.2:5000")
                .status,
            200);
}

}  // namespace
}  // namespace lw
