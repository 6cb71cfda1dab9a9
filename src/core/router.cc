#include "core/router.h"

#include <openssl/crypto.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/app.h"

namespace lw {
namespace {

constexpr std::string_view kInternalPrefix = "/api/internal";

// Row numbers index the dispatch switch in handleInternal.
const std::vector<InternalRoute> kRoutes = {
    {"GET", RouteMatch::kExact, "/health", "", "handlePublicHealth"},
    {"GET", RouteMatch::kExact, "/status", "", "handleIntegrationStatus"},
    {"GET", RouteMatch::kExact, "/limits", "", "handleLimits"},
    {"GET", RouteMatch::kExact, "/usage/tmobile", "", "handleTMobileUsage"},
    {"GET", RouteMatch::kExact, "/errors/recent", "", "handleRecentErrors"},
    {"POST", RouteMatch::kExact, "/messages/send", "", "handleQueueMessage"},
    {"POST", RouteMatch::kExact, "/messages/queue", "", "handleQueueMessage"},
    {"POST", RouteMatch::kExact, "/messages/verification", "", "handleQueueMessage"},
    {"POST", RouteMatch::kExact, "/messages/validate", "", "handleValidateMessage"},
    {"GET", RouteMatch::kExact, "/messages/outbound", "", "handleListMessages"},
    {"GET", RouteMatch::kExact, "/messages/inbound", "", "handleListMessages"},
    {"GET", RouteMatch::kExact, "/messages/conversation", "", "handleConversation"},
    {"POST", RouteMatch::kExact, "/messages/reply", "", "handleReply"},
    {"POST", RouteMatch::kExact, "/messages/test", "", "handleTestSms"},
    {"GET", RouteMatch::kPrefix, "/messages/", "", "handleGetMessage"},
    {"GET", RouteMatch::kPrefix, "/consent/", "", "handleGetConsent"},
    {"GET", RouteMatch::kExact, "/consent", "", "handleListConsent"},
    {"PUT", RouteMatch::kPrefix, "/consent/", "", "handleUpdateConsent"},
    {"GET", RouteMatch::kExact, "/queue", "", "handleListQueue"},
    {"POST", RouteMatch::kExact, "/queue/retry-stuck", "", "handleRetryStuck"},
    {"POST", RouteMatch::kExact, "/queue/clear", "", "handleClearQueue"},
    {"GET", RouteMatch::kPrefix, "/queue/", "", "handleGetQueueItem"},
    {"DELETE", RouteMatch::kPrefix, "/queue/", "", "handleDeleteQueueItem"},
    {"POST", RouteMatch::kPrefixSuffix, "/queue/", "/retry", "handleRetryQueueItem"},
    {"POST", RouteMatch::kPrefixSuffix, "/queue/", "/mark-pending-retry", "handleMarkPendingRetry"},
    {"GET", RouteMatch::kExact, "/deliveries", "", "handleListDeliveries"},
    {"GET", RouteMatch::kExact, "/delivery-errors", "", "handleListDeliveries"},
};

}  // namespace

int matchInternalRoute(std::string_view method, std::string_view path, std::string* id) {
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    const InternalRoute& route = kRoutes[i];
    if (method != route.method) continue;
    switch (route.match) {
      case RouteMatch::kExact:
        if (path == route.path) return static_cast<int>(i);
        break;
      case RouteMatch::kPrefix:
        if (path.starts_with(route.path)) {
          *id = std::string(path.substr(route.path.size()));
          return static_cast<int>(i);
        }
        break;
      case RouteMatch::kPrefixSuffix:
        // Prefix and suffix may overlap: "/queue/retry" matches with the
        // identifier "retry".
        if (path.starts_with(route.path) && path.ends_with(route.suffix)) {
          std::string_view rest = path.substr(route.path.size());
          if (rest.ends_with(route.suffix)) rest.remove_suffix(route.suffix.size());
          *id = std::string(rest);
          return static_cast<int>(i);
        }
        break;
    }
  }
  return -1;
}

namespace {

void plainNotFound(HttpResponse& w) {
  w.status = 404;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

void redirect(const HttpRequest& r, HttpResponse& w, const std::string& path) {
  std::string location = path;
  if (!r.rawQuery.empty()) absl::StrAppend(&location, "?", r.rawQuery);
  w.status = 301;
  w.setHeader("Location", location);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  if (r.method == "GET" || r.method == "HEAD") {
    w.body = absl::StrCat("<a href=\"", location, "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

const std::vector<InternalRoute>& internalRoutes() { return kRoutes; }

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  bool trailing = p.back() == '/';
  if (trailing && out != "/") out.push_back('/');
  return out;
}

void App::serveHttp(const HttpRequest& r, HttpResponse& w) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  std::string path = r.path;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(path);
    if (clean != path) return redirect(r, w, clean);
  }
  if (path == "/health") return handlePublicHealth(r, w);
  if (path == "/webhooks/twilio/inbound") return handleTwilioInbound(r, w);
  if (path == "/webhooks/twilio/status") return handleTwilioStatus(r, w);
  if (path == kInternalPrefix) return redirect(r, w, "/api/internal/");
  if (path.starts_with("/api/internal/")) {
    if (!internalTokenMatches(r)) {
      writeJson(w, 401, Json{{"error", "unauthorized"}});
      return;
    }
    return handleInternal(r, w);
  }
  plainNotFound(w);
}

bool App::internalTokenMatches(const HttpRequest& r) const {
  std::string_view got;
  std::string header = r.header("Authorization");
  got = header;
  if (got.starts_with("Bearer ")) got.remove_prefix(7);
  const std::string& want = cfg.internalApiToken;
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

void App::handlePublicHealth(const HttpRequest&, HttpResponse& w) {
  writeJson(w, 200, Json{{"schema_version", 4}, {"service", "lark-wire"}, {"status", "ok"}});
}

void App::handleNotImplemented(const HttpRequest&, HttpResponse& w) {
  writeJson(w, 501, Json{{"error", "not implemented"}});
}

void App::handleReply(const HttpRequest& r, HttpResponse& w) {
  handleQueueMessage(r, w, "manual_reply", false);
}

void App::handleInternal(const HttpRequest& r, HttpResponse& w) {
  std::string_view path = r.path;
  if (path.starts_with(kInternalPrefix)) path.remove_prefix(kInternalPrefix.size());
  std::string id;
  switch (matchInternalRoute(r.method, path, &id)) {
    case 0: return handlePublicHealth(r, w);
    case 1: return handleIntegrationStatus(r, w);
    case 2: return handleLimits(r, w);
    case 3: return handleTMobileUsage(r, w);
    case 4: return handleRecentErrors(r, w);
    case 5:
    case 6: return handleQueueMessage(r, w, "api", false);
    case 7: return handleQueueMessage(r, w, "verification", true);
    case 8: return handleValidateMessage(r, w);
    case 9: return handleListMessages(r, w, "outbound");
    case 10: return handleListMessages(r, w, "inbound");
    case 11: return handleConversation(r, w);
    case 12: return handleReply(r, w);
    case 13: return handleTestSms(r, w);
    case 14: return handleGetMessage(r, w, id);
    case 15: return handleGetConsent(r, w, id);
    case 16: return handleListConsent(r, w);
    case 17: return handleUpdateConsent(r, w, id);
    case 18: return handleListQueue(r, w);
    case 19: return handleRetryStuck(r, w);
    case 20: return handleClearQueue(r, w);
    case 21: return handleGetQueueItem(r, w, id);
    case 22: return handleDeleteQueueItem(r, w, id);
    case 23: return handleRetryQueueItem(r, w, id);
    case 24: return handleMarkPendingRetry(r, w, id);
    case 25: return handleListDeliveries(r, w, false);
    case 26: return handleListDeliveries(r, w, true);
    default: writeJson(w, 404, Json{{"error", "not found"}});
  }
}

}  // namespace lw
