/*
 * Takes each HTTP request from arrival to its recorded metrics. serveHttp sets up the request id
 * and log scope and hands over to route, which answers public paths itself and sends internal ones
 * through the key check to serveInternal. That finds a row in the route table, compares the
 * caller's scopes with what the row needs and calls the handler. The same table yields the
 * patterns used for scopes and metrics, so matching, authorization and counting agree on which
 * route a request is.
 */
#include "app/routes.h"

#include <chrono>

#include "absl/strings/str_cat.h"
#include "auth/route_scopes.h"
#include "auth/scopes.h"
#include "core/json.h"
#include "core/log_context.h"
#include "core/text.h"
#include "handlers/console_handler.h"

namespace lw {
namespace {

// Without a trailing slash, because the row patterns bring their own: the prefix plus "/queue"
// gives "/api/internal/queue".
constexpr std::string_view kInternalPrefix = "/api/internal";

using H = const HandlerGroups&;
using Req = const HttpRequest&;
using Id = const std::string&;

// The first matching row wins, so order matters: exact and suffixed rows stand before the prefix
// row that could also take their paths. With "/queue/" placed ahead of "/queue/counts", a GET for
// the counts would look up a queue item with the id "counts". Rows that cut out something other
// than an id name it in the last field, such as "phone"; the others keep the default "id".
const std::vector<InternalRoute> kRoutes = {
    {{"GET", RouteMatch::kExact, "/health", ""}, "handlePublicHealth",
     [](H h, Req r, HttpResponse& w, Id) { h.reports.handlePublicHealth(r, w); }},
    {{"GET", RouteMatch::kExact, "/status", ""}, "handleIntegrationStatus",
     [](H h, Req r, HttpResponse& w, Id) { h.reports.handleIntegrationStatus(r, w); }},
    {{"GET", RouteMatch::kExact, "/limits", ""}, "handleLimits",
     [](H h, Req r, HttpResponse& w, Id) { h.reports.handleLimits(r, w); }},
    {{"GET", RouteMatch::kExact, "/usage/tmobile", ""}, "handleTMobileUsage",
     [](H h, Req r, HttpResponse& w, Id) { h.reports.handleTMobileUsage(r, w); }},
    {{"GET", RouteMatch::kExact, "/errors/recent", ""}, "handleRecentErrors",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleRecentErrors(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/send", ""}, "handleQueueMessage",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleQueueMessage(r, w, "api", false); }},
    {{"POST", RouteMatch::kExact, "/messages/queue", ""}, "handleQueueMessage",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleQueueMessage(r, w, "api", false); }},
    {{"POST", RouteMatch::kExact, "/messages/verification", ""}, "handleQueueMessage",
     [](H h, Req r, HttpResponse& w, Id) {
       // The rows for send and queue call this same handler with "api" and false; these two
       // arguments are what the table changes for verification messages.
       h.intake.handleQueueMessage(r, w, "verification", true);
     }},
    {{"POST", RouteMatch::kExact, "/messages/batch", ""}, "handleBatch",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleBatch(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/validate", ""}, "handleValidateMessage",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleValidateMessage(r, w); }},
    {{"GET", RouteMatch::kExact, "/messages/outbound", ""}, "handleListMessages",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleListMessages(r, w, "outbound"); }},
    {{"GET", RouteMatch::kExact, "/messages/inbound", ""}, "handleListMessages",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleListMessages(r, w, "inbound"); }},
    {{"GET", RouteMatch::kExact, "/messages/conversation", ""}, "handleConversation",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleConversation(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/reply", ""}, "handleReply",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleReply(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/test", ""}, "handleTestSms",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleTestSms(r, w); }},
    {{"GET", RouteMatch::kPrefix, "/messages/", ""}, "handleGetMessage",
     [](H h, Req r, HttpResponse& w, Id id) { h.listings.handleGetMessage(r, w, id); }},
    {{"GET", RouteMatch::kPrefixSuffix, "/consent/", "/history"}, "handleConsentHistory",
     [](H h, Req r, HttpResponse& w, Id id) { h.consent.handleConsentHistory(r, w, id); },
     "phone"},
    {{"GET", RouteMatch::kPrefix, "/consent/", ""}, "handleGetConsent",
     [](H h, Req r, HttpResponse& w, Id id) { h.consent.handleGetConsent(r, w, id); }, "phone"},
    {{"GET", RouteMatch::kExact, "/consent", ""}, "handleListConsent",
     [](H h, Req r, HttpResponse& w, Id) { h.consent.handleListConsent(r, w); }},
    {{"PUT", RouteMatch::kPrefix, "/consent/", ""}, "handleUpdateConsent",
     [](H h, Req r, HttpResponse& w, Id id) { h.consent.handleUpdateConsent(r, w, id); },
     "phone"},
    {{"GET", RouteMatch::kExact, "/queue", ""}, "handleListQueue",
     [](H h, Req r, HttpResponse& w, Id) { h.queueAdmin.handleListQueue(r, w); }},
    {{"GET", RouteMatch::kExact, "/queue/counts", ""}, "handleQueueCounts",
     [](H h, Req r, HttpResponse& w, Id) { h.reports.handleQueueCounts(r, w); }},
    {{"POST", RouteMatch::kExact, "/queue/retry-stuck", ""}, "handleRetryStuck",
     [](H h, Req r, HttpResponse& w, Id) { h.queueAdmin.handleRetryStuck(r, w); }},
    {{"POST", RouteMatch::kExact, "/queue/clear", ""}, "handleClearQueue",
     [](H h, Req r, HttpResponse& w, Id) { h.queueAdmin.handleClearQueue(r, w); }},
    {{"GET", RouteMatch::kPrefixSuffix, "/queue/", "/actions"}, "handleQueueItemActions",
     [](H h, Req r, HttpResponse& w, Id id) { h.queueAdmin.handleQueueItemActions(r, w, id); }},
    {{"GET", RouteMatch::kPrefix, "/queue/", ""}, "handleGetQueueItem",
     [](H h, Req r, HttpResponse& w, Id id) { h.queueAdmin.handleGetQueueItem(r, w, id); }},
    {{"DELETE", RouteMatch::kPrefix, "/queue/", ""}, "handleDeleteQueueItem",
     [](H h, Req r, HttpResponse& w, Id id) { h.queueAdmin.handleDeleteQueueItem(r, w, id); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/queue/", "/retry"}, "handleRetryQueueItem",
     [](H h, Req r, HttpResponse& w, Id id) { h.queueAdmin.handleRetryQueueItem(r, w, id); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/queue/", "/mark-pending-retry"},
     "handleMarkPendingRetry",
     [](H h, Req r, HttpResponse& w, Id id) { h.queueAdmin.handleMarkPendingRetry(r, w, id); }},
    {{"GET", RouteMatch::kExact, "/deliveries", ""}, "handleListDeliveries",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleListDeliveries(r, w, false); }},
    {{"GET", RouteMatch::kExact, "/delivery-errors", ""}, "handleListDeliveries",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleListDeliveries(r, w, true); }},
    {{"GET", RouteMatch::kExact, "/delivery-errors/by-code", ""}, "handleDeliveryErrorsByCode",
     [](H h, Req r, HttpResponse& w, Id) { h.listings.handleDeliveryErrorsByCode(r, w); }},
    {{"GET", RouteMatch::kExact, "/stats/sends-per-minute", ""}, "handleSendsPerMinute",
     [](H h, Req r, HttpResponse& w, Id) { h.reports.handleSendsPerMinute(r, w); }},
    {{"GET", RouteMatch::kExact, "/metrics", ""}, "handleMetrics",
     [](H h, Req r, HttpResponse& w, Id) { h.metrics.handleMetrics(r, w); }},
    {{"GET", RouteMatch::kExact, "/callbacks/deliveries", ""}, "handleListCallbackDeliveries",
     [](H h, Req r, HttpResponse& w, Id) { h.callbacks.handleListCallbackDeliveries(r, w); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/callbacks/deliveries/", "/replay"},
     "handleReplayCallbackEvent",
     [](H h, Req r, HttpResponse& w, Id id) { h.callbacks.handleReplayCallbackEvent(r, w, id); },
     "event_id"},
    {{"POST", RouteMatch::kExact, "/callbacks/replay-dead", ""}, "handleReplayDeadCallbacks",
     [](H h, Req r, HttpResponse& w, Id) { h.callbacks.handleReplayDeadCallbacks(r, w); }},
    {{"GET", RouteMatch::kExact, "/whoami", ""}, "handleWhoAmI",
     [](H h, Req r, HttpResponse& w, Id) { h.applications.handleWhoAmI(r, w); }},
    {{"GET", RouteMatch::kExact, "/applications", ""}, "handleListApplications",
     [](H h, Req r, HttpResponse& w, Id) { h.applications.handleListApplications(r, w); }},
    {{"POST", RouteMatch::kExact, "/applications", ""}, "handleCreateApplication",
     [](H h, Req r, HttpResponse& w, Id) { h.applications.handleCreateApplication(r, w); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/applications/", "/keys"}, "handleAddKey",
     [](H h, Req r, HttpResponse& w, Id id) { h.applications.handleAddKey(r, w, id); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/applications/", "/revoke-key"}, "handleRevokeKey",
     [](H h, Req r, HttpResponse& w, Id id) { h.applications.handleRevokeKey(r, w, id); }},
    {{"PUT", RouteMatch::kPrefixSuffix, "/applications/", "/limits"}, "handleSetLimits",
     [](H h, Req r, HttpResponse& w, Id id) { h.applications.handleSetLimits(r, w, id); }},
};

// The caller's X-Request-Id when it is well-formed, else a new one.
std::string requestIdFor(const HttpRequest& r) {
  // The chosen id is echoed in a response header and put into the log scope, so a malformed value
  // from the caller must not get past this point.
  std::string given = r.header("X-Request-Id");
  return wellFormedRequestId(given) ? given : newRequestId();
}


// The key check's refusals: 401 never says why; 429 after too many
// failures from the address; 503 when the key could not be read.
void writeAuthRefusal(const AuthResult& auth, HttpResponse& w) {
  // Call this only for a refused check: kAllowed would fall into the default and be answered with
  // 401. The default also means that an outcome added later is refused until it gets a case of its
  // own.
  switch (auth.outcome) {
    case AuthOutcome::kThrottled:
      w.setHeader("Retry-After", absl::StrCat(auth.retryAfterSeconds));
      return writeJson(w, 429, Json{{"error", "too many failed authentications; try again later"}});
    case AuthOutcome::kUnavailable:
      w.setHeader("Retry-After", absl::StrCat(auth.retryAfterSeconds));
      return writeJson(w, 503, Json{{"error", "service unavailable"}});
    default:
      return writeJson(w, 401, Json{{"error", "unauthorized"}});
  }
}

// Runs after the key check has allowed the caller. An unknown route is answered with 404 before
// scopes are looked at, so 403 is given only for routes that exist.
void serveInternal(const HandlerGroups& h, const HttpRequest& r, HttpResponse& w,
                   Caller caller) {
  // A view into r.path, so cutting the prefix copies nothing and leaves the request as it was.
  // "/api/internal/queue/7/retry" becomes "/queue/7/retry", the form the rows are written in.
  std::string_view path = r.path;
  if (path.starts_with(kInternalPrefix)) path.remove_prefix(kInternalPrefix.size());
  std::string id;
  // For "/queue/7/retry" with POST this finds the retry row and sets id to "7"; the handler gets
  // that id below without parsing the path again.
  int row = matchInternalRoute(r.method, path, &id);
  if (row < 0) {
    writeJson(w, 404, Json{{"error", "not found"}});
    return;
  }
  // Scopes are looked up by pattern, not by the request's path, so one entry covers every id under
  // a route. The full r.path goes in here, since routePattern expects the prefix that was cut off
  // above.
  const RouteScopes needed = routeScopes(r.method, routePattern(r.method, r.path));
  // The scopes are bit masks and one shared bit is enough: if a route accepts 0110, a caller with
  // 0100 passes and one with 1001 gets 403. A route whose accepted mask is zero is open to every
  // authenticated caller.
  if (needed.accepted != 0 && (caller.scopes & needed.accepted) == 0) {
    // A route may accept several scopes, but the answer names just one of them, in the text and in
    // a field that clients can read.
    writeJson(w, 403, Json{{"error", absl::StrCat("this key lacks the ", scopeName(needed.named),
                                                  " scope")},
                           {"required_scope", scopeName(needed.named)}});
    return;
  }
  // The request is const, so the caller is attached to a copy. The move has to come after the
  // scope test, which still reads caller.
  HttpRequest authenticated = r;
  authenticated.caller = std::move(caller);
  kRoutes[row].call(h, authenticated, w, id);
}

// Security header, the public routes, the console, the bearer check and the
// internal routes.
void route(const Config& cfg, const HandlerGroups& h, KeyCheck& keys, const HttpRequest& r,
           HttpResponse& w) {
  // Set before the first return, so redirects, refusals and errors carry it as well as handler
  // answers.
  w.setHeader("X-Content-Type-Options", "nosniff");
  // The server refuses these already; callers without a socket are held to
  // the same rule, since a decoded path ends up in the redirect's Location.
  if (hasControlChar(r.path)) return plainBadRequest(w);
  std::string path = r.path;
  // An empty path becomes "/" and "health" becomes "/health", so the comparisons below can count
  // on a leading slash.
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // A path that cleaning would change is answered with a redirect to its clean form and goes no
  // further, so the tests below, which compare text exactly, need no variants. CONNECT requests
  // keep their path as it came.
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(path);
    if (clean != path) return redirect(r, w, clean);
  }
  // Health and readiness are answered before the key check, so probes need no key.
  if (path == "/health") return h.reports.handlePublicHealth(r, w);
  if (path == "/ready") return h.readiness.handleReady(r, w);
  // Kept in a variable because both webhooks share the Host check below and part ways only after
  // it.
  const bool inbound = path == "/webhooks/twilio/inbound";
  if (inbound || path == "/webhooks/twilio/status") {
    // Without a public base URL the signed URL is built from the Host
    // header; one that is no host[:port] is refused before it is used.
    if (cfg.publicBaseUrl.empty() && !validHostPort(r.host)) {
      writeJson(w, 400, Json{{"error", "invalid Host"}});
      return;
    }
    return inbound ? h.twilio.handleTwilioInbound(r, w) : h.twilio.handleTwilioStatus(r, w);
  }
  if (path == "/console") return redirect(r, w, std::string(kConsolePrefix));
  if (path.starts_with(kConsolePrefix)) return serveConsole(r, w);
  // Only the bare prefix is redirected, before any key is asked for. A path like "/api/internalx"
  // passes neither this test nor the next and ends in the 404 below.
  if (path == kInternalPrefix) return redirect(r, w, "/api/internal/");
  if (path.starts_with("/api/internal/")) {
    // This is the one way from here to the internal handlers. The address goes along with the
    // header because failed attempts are limited by address.
    AuthResult auth = keys.check(r.header("Authorization"), r.remoteAddr);
    // Must return before auth.caller is used: the caller is handed on only for kAllowed.
    if (auth.outcome != AuthOutcome::kAllowed) return writeAuthRefusal(auth, w);
    return serveInternal(h, r, w, std::move(auth.caller));
  }
  plainNotFound(w);
}

}  // namespace

// The index matchInternalRoute returns is a position in this vector.
const std::vector<InternalRoute>& internalRoutes() { return kRoutes; }

// Tries the fixed paths, then the console, then the route table, so the result always comes from a
// limited set of strings, whatever the client sends. Fixed and console paths are matched whatever
// the method; an internal path with a method no row serves gives "unmatched".
std::string_view routePattern(std::string_view method, std::string_view path) {
  // One pattern per row, built once, so the answer is a view of fixed text.
  static const std::vector<std::string>* kPatterns = [] {
    // Never deleted, so the views handed out stay valid even while other static objects are
    // destroyed at exit. Initialization of a function's static is thread-safe, so the first
    // requests may arrive together.
    auto* patterns = new std::vector<std::string>;
    for (const InternalRoute& route : kRoutes) {
      // For the consent history row this builds "/api/internal" + "/consent/" + "{phone}" +
      // "/history". Exact rows stop at the path, as they have no parameter.
      std::string p = std::string(kInternalPrefix) + std::string(route.path);
      if (route.match != RouteMatch::kExact) {
        p += "{" + std::string(route.param) + "}" + std::string(route.suffix);
      }
      // One entry per row, exact rows included, keeps the positions equal to those in kRoutes;
      // skipping a row would shift the pattern of every row after it.
      patterns->push_back(std::move(p));
    }
    return patterns;
  }();
  static constexpr std::string_view kFixed[] = {"/health", "/ready", "/webhooks/twilio/inbound",
                                                "/webhooks/twilio/status", "/console/"};
  for (std::string_view fixed : kFixed) {
    if (path == fixed) return fixed;
  }
  // The asset's name is left out, so requests for made-up files do not each create a pattern of
  // their own.
  if (path.starts_with(kConsolePrefix)) return "/console/{asset}";
  if (path.starts_with("/api/internal/")) {
    std::string id;
    // Cutting the prefix by its length keeps the slash after it: "/api/internal/queue" leaves
    // "/queue". The id is needed for the call but not used, since the pattern shows only its name.
    int row = matchInternalRoute(method, path.substr(kInternalPrefix.size()), &id);
    if (row >= 0) return (*kPatterns)[static_cast<size_t>(row)];
  }
  return "unmatched";
}

// A plain scan from the top, which is what gives the order of the rows its meaning. The position
// is returned, not the row, because it also selects the matching entry in the pattern list.
int matchInternalRoute(std::string_view method, std::string_view path, std::string* id) {
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    if (matchRoute(kRoutes[i], method, path, id)) return static_cast<int>(i);
  }
  return -1;
}

void serveHttp(const Config& cfg, const HandlerGroups& h, KeyCheck& keys, HttpMetrics& metrics,
               const HttpRequest& r, HttpResponse& w) {
  // The steady clock does not jump when the system time is adjusted, so the duration cannot come
  // out negative.
  const auto start = std::chrono::steady_clock::now();
  const std::string requestId = requestIdFor(r);
  // A named local, so the scope lasts until the function returns and covers whatever the route
  // logs.
  LogScope logScope("http", requestId);
  // Set before routing, so refused and unmatched requests can also be traced by their id.
  w.setHeader("X-Request-Id", requestId);
  route(cfg, h, keys, r, w);
  // Internal answers hold numbers and message bodies: no cache between the
  // caller and us, nor the caller's own, may keep them. Set last, so no
  // answer of any handler goes without it.
  if (r.path.starts_with(kInternalPrefix)) w.setHeader("Cache-Control", "no-store");
  // Measured after route returns, so the time includes the key check and the scope lookup as well
  // as the handler.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Recorded for every request that route returns from, whichever branch answered it. Passing the
  // pattern in place of the path keeps the number of metric series bounded and keeps the phone
  // numbers in consent paths out of them.
  metrics.record(r.method, routePattern(r.method, r.path), w.status, took.count());
}

}  // namespace lw
