// The route table and the HTTP front around it, through the App.
#include "app/routes.h"

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_app.h"

namespace lw {
namespace {

using testing::call;
using testing::callInternal;

// Tests routing at two levels. The InternalRouter and RoutePattern tests call the matching
// functions directly with a method and a path, and no App is needed. The FrontTest cases send
// whole requests through an App and check what surrounds the table: the bearer check, redirects,
// common headers, the webhook Host check and the answer when the database pool is exhausted.
// There, call() sends just the headers it is given, while callInternal() is used where the request
// has to get past the bearer check.
struct RouteCase {
  std::string method;
  std::string path;  // below /api/internal
  std::string handler;
  std::string id;
};

TEST(InternalRouter, DispatchesEachRow) {
  // The id is what remains between a row's path and its suffix, slashes included: POST
  // "/queue/a/b/retry" gives "a/b", and GET "/queue/abc/retry" gives "abc/retry" because no GET
  // row ends in "/retry". Fixed names win over the id rows for their own method only, so GET
  // "/messages/validate" is a message lookup with the id "validate". In POST "/queue/retry" one
  // slash would have to serve both path and suffix; the id is then "retry".
  const RouteCase cases[] = {
      {"GET", "/health", "handlePublicHealth", ""},
      {"GET", "/status", "handleIntegrationStatus", ""},
      {"GET", "/limits", "handleLimits", ""},
      {"GET", "/usage/tmobile", "handleTMobileUsage", ""},
      {"GET", "/errors/recent", "handleRecentErrors", ""},
      {"POST", "/messages/send", "handleQueueMessage", ""},
      {"POST", "/messages/queue", "handleQueueMessage", ""},
      {"POST", "/messages/verification", "handleQueueMessage", ""},
      {"POST", "/messages/validate", "handleValidateMessage", ""},
      {"GET", "/messages/outbound", "handleListMessages", ""},
      {"GET", "/messages/inbound", "handleListMessages", ""},
      {"GET", "/messages/conversation", "handleConversation", ""},
      {"POST", "/messages/reply", "handleReply", ""},
      {"POST", "/messages/test", "handleTestSms", ""},
      {"GET", "/messages/abc", "handleGetMessage", "abc"},
      {"GET", "/messages/", "handleGetMessage", ""},
      {"GET", "/messages/validate", "handleGetMessage", "validate"},
      {"GET", "/consent/+14155550123", "handleGetConsent", "+14155550123"},
      {"GET", "/consent/+14155550123/history", "handleConsentHistory", "+14155550123"},
      {"GET", "/consent", "handleListConsent", ""},
      {"PUT", "/consent/+14155550123", "handleUpdateConsent", "+14155550123"},
      {"GET", "/queue", "handleListQueue", ""},
      {"GET", "/queue/counts", "handleQueueCounts", ""},
      {"GET", "/queue/abc/actions", "handleQueueItemActions", "abc"},
      {"POST", "/queue/retry-stuck", "handleRetryStuck", ""},
      {"POST", "/queue/clear", "handleClearQueue", ""},
      {"GET", "/queue/abc", "handleGetQueueItem", "abc"},
      {"GET", "/queue/", "handleGetQueueItem", ""},
      {"GET", "/queue/abc/retry", "handleGetQueueItem", "abc/retry"},
      {"DELETE", "/queue/abc", "handleDeleteQueueItem", "abc"},
      {"POST", "/queue/abc/retry", "handleRetryQueueItem", "abc"},
      {"POST", "/queue/retry", "handleRetryQueueItem", "retry"},
      {"POST", "/queue/a/b/retry", "handleRetryQueueItem", "a/b"},
      {"POST", "/queue/abc/mark-pending-retry", "handleMarkPendingRetry", "abc"},
      {"GET", "/deliveries", "handleListDeliveries", ""},
      {"GET", "/delivery-errors", "handleListDeliveries", ""},
      {"GET", "/delivery-errors/by-code", "handleDeliveryErrorsByCode", ""},
      {"GET", "/stats/sends-per-minute", "handleSendsPerMinute", ""},
      {"GET", "/metrics", "handleMetrics", ""},
  };
  for (const RouteCase& c : cases) {
    // Seeded with a value that no case expects, so a parameter row that matched without writing
    // the id fails even where the expected id is empty, as for "/messages/".
    std::string id = "unset";
    int row = matchInternalRoute(c.method, c.path, &id);
    // Must be fatal: a row of -1 would index outside the table on the next line.
    ASSERT_GE(row, 0) << c.method << " " << c.path;
    EXPECT_EQ(internalRoutes()[row].handler, c.handler) << c.method << " " << c.path;
    // What an exact row does with the id is left open, so it is not compared.
    if (internalRoutes()[row].match != RouteMatch::kExact) {
      EXPECT_EQ(id, c.id) << c.method << " " << c.path;
    }
  }
}

// Covers the near misses: a known path with the wrong method, a method in lower case, and a
// collection path where the method needs an id, as in PUT "/consent" or DELETE "/queue". POST
// "/queue/x" fails because the POST rows below "/queue/" want a fixed name or a suffix.
TEST(InternalRouter, RefusesWhatNoRowMatches) {
  const std::pair<std::string, std::string> cases[] = {
      {"HEAD", "/health"},   {"PATCH", "/queue/abc"}, {"get", "/health"},
      {"POST", "/health"},   {"POST", "/queue/x"},  {"PUT", "/consent"},      {"GET", "/nothing"},
      {"DELETE", "/queue"},
  };
  for (const auto& [method, path] : cases) {
    std::string id;
    EXPECT_EQ(matchInternalRoute(method, path, &id), -1) << method << " " << path;
  }
}

// Metrics label requests with these patterns: never the request's own path,
// so no identifier or number a caller sent becomes a label value.
TEST(RoutePattern, NamesTheRouteNeverThePath) {
  // A known path with a method it does not serve falls to the constant "unmatched" just like an
  // unknown path; neither is echoed back. Parameters keep the name from the route table, hence
  // "{id}" for the queue and "{phone}" for consent.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"GET", "/health", "/health"},
      {"POST", "/webhooks/twilio/status", "/webhooks/twilio/status"},
      {"GET", "/console/", "/console/"},
      {"GET", "/console/app.js", "/console/{asset}"},
      {"GET", "/api/internal/queue", "/api/internal/queue"},
      {"GET", "/api/internal/queue/0123abcd", "/api/internal/queue/{id}"},
      {"POST", "/api/internal/queue/0123abcd/retry", "/api/internal/queue/{id}/retry"},
      {"GET", "/api/internal/consent/+14155550123", "/api/internal/consent/{phone}"},
      {"GET", "/api/internal/consent/+14155550123/history",
       "/api/internal/consent/{phone}/history"},
      {"GET", "/api/internal/metrics", "/api/internal/metrics"},
      {"PATCH", "/api/internal/queue/0123abcd", "unmatched"},
      {"GET", "/api/internal/+14155550123", "unmatched"},
      {"GET", "/+14155550123", "unmatched"},
  };
  for (const auto& [method, path, pattern] : cases) {
    EXPECT_EQ(routePattern(method, path), pattern) << method << " " << path;
  }
}

// Every test builds its own App, so a test may change the one it holds, as the pool test does with
// its limits.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { app_ = testing::makeTestApp(); }
  std::unique_ptr<App> app_;
};

// Compared byte for byte, trailing newline included. The schema version is part of it, so a change
// to the reported number has to be made here too.
constexpr char kHealth[] = "{\"schema_version\":4,\"service\":\"lark-wire\",\"status\":\"ok\"}\n";

// The public route gives the same answer to all three methods tried, while the internal one is
// bound to GET by its table row and answers POST with 404, not 405.
TEST_F(FrontTest, HealthOnBothRoutes) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    HttpResponse w = call(*app_, method, "/health");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kHealth);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
  }
  HttpResponse internal = callInternal(*app_, "GET", "/api/internal/health");
  EXPECT_EQ(internal.status, 200);
  EXPECT_EQ(internal.body, kHealth);
  EXPECT_EQ(callInternal(*app_, "POST", "/api/internal/health").status, 404);
}

// The header has to be exactly "Bearer ", one space, then the whole token. A lower-case scheme, a
// second space, and a token one character too long or too short are each refused with the same
// body, so the answer does not tell which part was wrong.
TEST_F(FrontTest, BearerCheck) {
  struct Case {
    std::string authorization;
    // Tells an empty Authorization header from one that is not sent at all; both must end in 401.
    bool present;
    int status;
  };
  const std::string token = testing::kTestToken;
  const Case cases[] = {
      {"Bearer " + token, true, 200},  {token, true, 401},
      {"bearer " + token, true, 401},  {"Bearer  " + token, true, 401},
      {"Bearer " + token + "x", true, 401}, {"Bearer " + token.substr(1), true, 401},
      {"", true, 401},                 {"", false, 401},
      {"Basic " + token, true, 401},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers;
    if (c.present) headers.emplace_back("Authorization", c.authorization);
    HttpResponse w = call(*app_, "GET", "/api/internal/health", "", headers);
    EXPECT_EQ(w.status, c.status) << "'" << c.authorization << "'";
    if (c.status == 401) {
      EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
}

// Internal answers hold numbers and bodies: every one, whatever its route
// and status (200, 400, 401, 404, the redirect), tells caches not to keep it.
TEST_F(FrontTest, NoInternalAnswerMayBeStored) {
  // Gathers the statuses seen, so that the check at the end can show the header was tested on
  // every kind of answer.
  std::set<int> statuses;
  for (const InternalRoute& route : internalRoutes()) {
    std::string target = "/api/internal" + std::string(route.path);
    // Builds a concrete target from the row: "/queue/" with suffix "/retry" becomes
    // "/api/internal/queue/0123abcd/retry". Consent rows get a phone number in place of the id.
    if (route.match != RouteMatch::kExact) {
      target += route.param == "phone" ? "+14155550123" : "0123abcd";
      target += std::string(route.suffix);
    }
    SCOPED_TRACE(std::string(route.method) + " " + target);
    HttpResponse w = callInternal(*app_, std::string(route.method), target);
    statuses.insert(w.status);
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << w.status;
  }
  // Adds what walking the table with a token cannot reach: a request without the token, a path no
  // row serves, and two targets that are not in final form, the bare prefix and one with a dot
  // segment. The flag says whether the token is sent.
  for (const auto& [target, token] : std::vector<std::pair<std::string, bool>>{
           {"/api/internal/queue", false}, {"/api/internal/nothing", true},
           {"/api/internal", true}, {"/api/internal/./queue", true}}) {
    SCOPED_TRACE(target);
    HttpResponse w = token ? callInternal(*app_, "GET", target) : call(*app_, "GET", target);
    statuses.insert(w.status);
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << w.status;
  }
  // The rows above reach answers of each kind, not one kind many times.
  for (int status : {200, 301, 400, 401, 404}) EXPECT_EQ(statuses.count(status), 1u) << status;
}

// Without a public base URL the signed URL is built from the Host header:
// one that is no host[:port] is refused before the signature is checked.
// With the base URL set the header plays no part.
TEST_F(FrontTest, WebhooksRefuseAHostThatIsNoHostAndPort) {
  Config withBase = testing::testConfig();
  withBase.publicBaseUrl = "https://lark.example.com";
  std::unique_ptr<App> based = testing::makeTestApp(withBase);
  struct Case {
    std::string host;
    int withoutBase;  // status without LARK_WIRE_PUBLIC_BASE_URL
  };
  // No request here carries a signature, so 403 means the Host was accepted and the signature
  // check refused the request, while 400 means it never got that far. The refused values hold a
  // user part, a path with a query, a port above 65535, or nothing.
  const Case cases[] = {
      {"lark.example.com", 403},       {"127.0.0.1:3230", 403},
      {"other@lark.example.com", 400}, {"lark.example.com/x?", 400},
      {"lark.example.com:99999", 400}, {"", 400},
  };
  for (const char* path : {"/webhooks/twilio/status", "/webhooks/twilio/inbound"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " Host '" + c.host + "'");
      const std::vector<Header> headers = {
          {"Host", c.host}, {"Content-Type", "application/x-www-form-urlencoded"}};
      HttpResponse w = call(*app_, "POST", path, "MessageSid=SM1", headers);
      EXPECT_EQ(w.status, c.withoutBase);
      if (c.withoutBase == 400) {
        EXPECT_EQ(w.body, "{\"error\":\"invalid Host\"}\n");
      }
      // The same malformed hosts give 403 here, since the signed URL comes from the configuration
      // and the Host is not examined.
      EXPECT_EQ(call(*based, "POST", path, "MessageSid=SM1", headers).status, 403);
    }
  }
}

// The path exists, but none of these methods has a row for it. Methods compare case-sensitively,
// so "get" is as unknown as PATCH, and the answer is the JSON 404 of an unknown path.
TEST_F(FrontTest, UnknownInternalRouteIsJson404) {
  for (const char* method : {"HEAD", "PATCH", "get"}) {
    HttpResponse w = callInternal(*app_, method, "/api/internal/queue");
    EXPECT_EQ(w.status, 404) << method;
    EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n") << method;
  }
}

// Were the query left on the path, "/health?limit=5" would equal no exact row and the answer would
// be 404.
TEST_F(FrontTest, QueryTakesNoPartInRouting) {
  std::string id;
  HttpResponse w = callInternal(*app_, "GET", "/api/internal/health?limit=5");
  EXPECT_EQ(w.status, 200);
}

// One target for each place an answer can come from: public routes, the plain 404, redirects, the
// bearer refusal, the internal 404 and the webhooks. Statuses are not checked here; the flag says
// whether the token is sent.
TEST_F(FrontTest, EveryAnswerCarriesNosniff) {
  const std::pair<std::string, bool> cases[] = {
      {"/health", false},           {"/nowhere", false},
      {"/api/internal", false},     {"/api/internal/health", false},
      {"/api/internal/nothing", true}, {"/webhooks/twilio/status", false},
      {"/webhooks/twilio/inbound", false}, {"/a/../health", false},
  };
  for (const auto& [target, auth] : cases) {
    HttpResponse w = auth ? callInternal(*app_, "GET", target) : call(*app_, "GET", target);
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << target;
  }
}

// Outside /api/internal an unknown path gets a plain text 404, not the JSON one. Both redirects
// are answered without a token, so they come before the bearer check.
TEST_F(FrontTest, MultiplexerAnswers) {
  HttpResponse notFound = call(*app_, "GET", "/nowhere");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.header("Content-Type"), "text/plain; charset=utf-8");

  HttpResponse bare = call(*app_, "GET", "/api/internal?x=1");
  EXPECT_EQ(bare.status, 301);
  // The slash goes in before the query, not at the end of the whole target.
  EXPECT_EQ(bare.header("Location"), "/api/internal/?x=1");

  HttpResponse dotted = call(*app_, "GET", "/api/internal/../health");
  EXPECT_EQ(dotted.status, 301);
  // ".." removes "internal", so the cleaned path has left the internal prefix. The client is sent
  // there instead of being served "/api/internal/health".
  EXPECT_EQ(dotted.header("Location"), "/api/health");
}

TEST_F(FrontTest, SaturatedPoolAnswers503WithoutDatabaseText) {
  Pool& pool = app_->poolForTest();
  // With one connection allowed in total, the one held below is enough to exhaust the pool. The 50
  // ms wait keeps the four requests short and reappears as "50ms" in the expected body, so the two
  // must change together.
  pool.setLimits(PoolLimits{.maxIdle = 1, .maxOpen = 1, .maxWait = absl::Milliseconds(50)});
  // Has to stay in scope through the loop: once the connection is back in the pool, the requests
  // would find it free. As a local it is also destroyed before the fixture's App.
  StatusOr<PooledConn> held = pool.acquire();
  ASSERT_TRUE(held.ok()) << held.status();
  for (const char* target : {"/api/internal/queue", "/api/internal/messages/outbound",
                             "/api/internal/consent/%2B14155550123", "/api/internal/limits"}) {
    HttpResponse w = callInternal(*app_, "GET", target);
    EXPECT_EQ(w.status, 503) << target;
    EXPECT_EQ(w.header("Retry-After"), "1") << target;
    // The text names only the wait that ran out, and a client gets it in the same JSON shape as
    // other errors, with Retry-After telling it when to try again.
    EXPECT_EQ(w.body, "{\"error\":\"database busy: no connection free within 50ms\"}\n")
        << target;
  }
}

}  // namespace
}  // namespace lw
