/*
 * Maps a method and route pattern to the scopes that open it, through one constant table. Both
 * public functions use the same lookup: routeScopes falls back to admin when no row fits, while
 * hasRouteScopes reports the gap itself. Nothing here looks at a caller; comparing its bits with
 * `accepted` is left to whoever asks.
 */
#include "auth/route_scopes.h"

namespace lw {
namespace {

struct Row {
  std::string_view method;
  std::string_view pattern;
  RouteScopes scopes;
};

// Scope values serve as bit masks, so several can be joined in one `accepted`.
constexpr uint32_t bit(Scope s) { return static_cast<uint32_t>(s); }

constexpr RouteScopes kSendOnly{bit(Scope::kSend), Scope::kSend};
// Either bit is enough, yet a refusal can name just one scope, and it names send.
constexpr RouteScopes kOwnMessages{bit(Scope::kSend) | bit(Scope::kRead), Scope::kSend};
constexpr RouteScopes kRead{bit(Scope::kRead), Scope::kRead};
constexpr RouteScopes kOperate{bit(Scope::kOperate), Scope::kOperate};
constexpr RouteScopes kMetrics{bit(Scope::kMetrics), Scope::kMetrics};
// The admin bit is accepted only by rows that use this constant; the table does not make admin
// stand for the other scopes.
constexpr RouteScopes kAdmin{bit(Scope::kAdmin), Scope::kAdmin};
constexpr RouteScopes kAnyKey{0, Scope::kSend};

constexpr std::string_view kBase = "/api/internal";

// Patterns are compared as plain text, with "{id}" as literal characters and not a wildcard. A row
// must therefore spell its parameter exactly as the route does: "{event_id}" and "{id}" differ.
// For the same reason "/queue/counts" and "/queue/{id}" cannot shadow each other, and row order
// does not matter.
constexpr Row kRows[] = {
    {"GET", "/health", kAnyKey},
    {"GET", "/status", kRead},
    {"GET", "/limits", kRead},
    {"GET", "/usage/tmobile", kRead},
    {"GET", "/errors/recent", kRead},
    {"POST", "/messages/send", kSendOnly},
    {"POST", "/messages/queue", kSendOnly},
    {"POST", "/messages/verification", kSendOnly},
    {"POST", "/messages/batch", kSendOnly},
    {"POST", "/messages/validate", kSendOnly},
    {"POST", "/messages/reply", kSendOnly},
    {"POST", "/messages/test", kSendOnly},
    {"GET", "/messages/outbound", kOwnMessages},
    {"GET", "/messages/{id}", kOwnMessages},
    {"GET", "/messages/inbound", kRead},
    {"GET", "/messages/conversation", kRead},
    {"GET", "/consent/{phone}/history", kRead},
    {"GET", "/consent/{phone}", kRead},
    {"GET", "/consent", kRead},
    {"PUT", "/consent/{phone}", kOperate},
    {"GET", "/queue", kRead},
    {"GET", "/queue/counts", kRead},
    {"GET", "/queue/{id}/actions", kRead},
    {"GET", "/queue/{id}", kRead},
    {"POST", "/queue/retry-stuck", kOperate},
    {"POST", "/queue/clear", kOperate},
    {"DELETE", "/queue/{id}", kOperate},
    {"POST", "/queue/{id}/retry", kOperate},
    {"POST", "/queue/{id}/mark-pending-retry", kOperate},
    {"GET", "/deliveries", kRead},
    {"GET", "/delivery-errors", kRead},
    {"GET", "/delivery-errors/by-code", kRead},
    {"GET", "/stats/sends-per-minute", kRead},
    {"GET", "/metrics", kMetrics},
    {"GET", "/callbacks/deliveries", kRead},
    {"POST", "/callbacks/deliveries/{event_id}/replay", kOperate},
    {"POST", "/callbacks/replay-dead", kOperate},
    {"GET", "/whoami", kAnyKey},
    {"GET", "/applications", kAdmin},
    {"POST", "/applications", kAdmin},
    {"POST", "/applications/{id}/keys", kAdmin},
    {"POST", "/applications/{id}/revoke-key", kAdmin},
    {"PUT", "/applications/{id}/limits", kAdmin},
};

// "/api/internal/queue/{id}" loses its base and is looked up as "/queue/{id}"; a pattern outside
// the base has no row. The pointer stays valid, as the table is static.
const Row* find(std::string_view method, std::string_view pattern) {
  if (!pattern.starts_with(kBase)) return nullptr;
  pattern.remove_prefix(kBase.size());
  for (const Row& row : kRows) {
    if (row.method == method && row.pattern == pattern) return &row;
  }
  return nullptr;
}

}  // namespace

RouteScopes routeScopes(std::string_view method, std::string_view pattern) {
  const Row* row = find(method, pattern);
  return row ? row->scopes : kAdmin;
}

bool hasRouteScopes(std::string_view method, std::string_view pattern) {
  return find(method, pattern) != nullptr;
}

}  // namespace lw
