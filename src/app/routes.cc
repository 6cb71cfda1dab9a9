#include "app/routes.h"

#include <openssl/crypto.h>

#include "core/json.h"

namespace lw {
namespace {

constexpr std::string_view kInternalPrefix = "/api/internal";

using H = const HandlerGroups&;
using Req = const HttpRequest&;
using Id = const std::string&;

const std::vector<InternalRoute> kRoutes = {
    {{"GET", RouteMatch::kExact, "/health", ""}, "handlePublicHealth",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handlePublicHealth(r, w); }},
    {{"GET", RouteMatch::kExact, "/status", ""}, "handleIntegrationStatus",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleIntegrationStatus(r, w); }},
    {{"GET", RouteMatch::kExact, "/limits", ""}, "handleLimits",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleLimits(r, w); }},
    {{"GET", RouteMatch::kExact, "/usage/tmobile", ""}, "handleTMobileUsage",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleTMobileUsage(r, w); }},
    {{"GET", RouteMatch::kExact, "/errors/recent", ""}, "handleRecentErrors",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleRecentErrors(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/send", ""}, "handleQueueMessage",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleQueueMessage(r, w, "api", false); }},
    {{"POST", RouteMatch::kExact, "/messages/queue", ""}, "handleQueueMessage",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleQueueMessage(r, w, "api", false); }},
    {{"POST", RouteMatch::kExact, "/messages/verification", ""}, "handleQueueMessage",
     [](H h, Req r, HttpResponse& w, Id) {
       h.intake.handleQueueMessage(r, w, "verification", true);
     }},
    {{"POST", RouteMatch::kExact, "/messages/validate", ""}, "handleValidateMessage",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleValidateMessage(r, w); }},
    {{"GET", RouteMatch::kExact, "/messages/outbound", ""}, "handleListMessages",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleListMessages(r, w, "outbound"); }},
    {{"GET", RouteMatch::kExact, "/messages/inbound", ""}, "handleListMessages",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleListMessages(r, w, "inbound"); }},
    {{"GET", RouteMatch::kExact, "/messages/conversation", ""}, "handleConversation",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleConversation(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/reply", ""}, "handleReply",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleReply(r, w); }},
    {{"POST", RouteMatch::kExact, "/messages/test", ""}, "handleTestSms",
     [](H h, Req r, HttpResponse& w, Id) { h.intake.handleTestSms(r, w); }},
    {{"GET", RouteMatch::kPrefix, "/messages/", ""}, "handleGetMessage",
     [](H h, Req r, HttpResponse& w, Id id) { h.ops.handleGetMessage(r, w, id); }},
    {{"GET", RouteMatch::kPrefix, "/consent/", ""}, "handleGetConsent",
     [](H h, Req r, HttpResponse& w, Id id) { h.consent.handleGetConsent(r, w, id); }},
    {{"GET", RouteMatch::kExact, "/consent", ""}, "handleListConsent",
     [](H h, Req r, HttpResponse& w, Id) { h.consent.handleListConsent(r, w); }},
    {{"PUT", RouteMatch::kPrefix, "/consent/", ""}, "handleUpdateConsent",
     [](H h, Req r, HttpResponse& w, Id id) { h.consent.handleUpdateConsent(r, w, id); }},
    {{"GET", RouteMatch::kExact, "/queue", ""}, "handleListQueue",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleListQueue(r, w); }},
    {{"POST", RouteMatch::kExact, "/queue/retry-stuck", ""}, "handleRetryStuck",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleRetryStuck(r, w); }},
    {{"POST", RouteMatch::kExact, "/queue/clear", ""}, "handleClearQueue",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleClearQueue(r, w); }},
    {{"GET", RouteMatch::kPrefix, "/queue/", ""}, "handleGetQueueItem",
     [](H h, Req r, HttpResponse& w, Id id) { h.ops.handleGetQueueItem(r, w, id); }},
    {{"DELETE", RouteMatch::kPrefix, "/queue/", ""}, "handleDeleteQueueItem",
     [](H h, Req r, HttpResponse& w, Id id) { h.ops.handleDeleteQueueItem(r, w, id); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/queue/", "/retry"}, "handleRetryQueueItem",
     [](H h, Req r, HttpResponse& w, Id id) { h.ops.handleRetryQueueItem(r, w, id); }},
    {{"POST", RouteMatch::kPrefixSuffix, "/queue/", "/mark-pending-retry"},
     "handleMarkPendingRetry",
     [](H h, Req r, HttpResponse& w, Id id) { h.ops.handleMarkPendingRetry(r, w, id); }},
    {{"GET", RouteMatch::kExact, "/deliveries", ""}, "handleListDeliveries",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleListDeliveries(r, w, false); }},
    {{"GET", RouteMatch::kExact, "/delivery-errors", ""}, "handleListDeliveries",
     [](H h, Req r, HttpResponse& w, Id) { h.ops.handleListDeliveries(r, w, true); }},
};

bool internalTokenMatches(const Config& cfg, const HttpRequest& r) {
  std::string header = r.header("Authorization");
  std::string_view got = header;
  if (got.starts_with("Bearer ")) got.remove_prefix(7);
  const std::string& want = cfg.internalApiToken;
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

void serveInternal(const HandlerGroups& h, const HttpRequest& r, HttpResponse& w) {
  std::string_view path = r.path;
  if (path.starts_with(kInternalPrefix)) path.remove_prefix(kInternalPrefix.size());
  std::string id;
  int row = matchInternalRoute(r.method, path, &id);
  if (row < 0) {
    writeJson(w, 404, Json{{"error", "not found"}});
    return;
  }
  kRoutes[row].call(h, r, w, id);
}

}  // namespace

const std::vector<InternalRoute>& internalRoutes() { return kRoutes; }

int matchInternalRoute(std::string_view method, std::string_view path, std::string* id) {
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    if (matchRoute(kRoutes[i], method, path, id)) return static_cast<int>(i);
  }
  return -1;
}

void serveHttp(const Config& cfg, const HandlerGroups& h, const HttpRequest& r,
               HttpResponse& w) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  std::string path = r.path;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(path);
    if (clean != path) return redirect(r, w, clean);
  }
  if (path == "/health") return h.ops.handlePublicHealth(r, w);
  if (path == "/webhooks/twilio/inbound") return h.twilio.handleTwilioInbound(r, w);
  if (path == "/webhooks/twilio/status") return h.twilio.handleTwilioStatus(r, w);
  if (path == kInternalPrefix) return redirect(r, w, "/api/internal/");
  if (path.starts_with("/api/internal/")) {
    if (!internalTokenMatches(cfg, r)) {
      writeJson(w, 401, Json{{"error", "unauthorized"}});
      return;
    }
    return serveInternal(h, r, w);
  }
  plainNotFound(w);
}

}  // namespace lw
