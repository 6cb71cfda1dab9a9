// The internal API's routing table, exposed so tests and the API reference
// check can walk it.
#ifndef LARK_WIRE_CORE_ROUTER_H_
#define LARK_WIRE_CORE_ROUTER_H_

#include <string>
#include <string_view>
#include <vector>

namespace lw {

enum class RouteMatch { kExact, kPrefix, kPrefixSuffix };

struct InternalRoute {
  std::string_view method;
  RouteMatch match;
  std::string_view path;    // exact path, or the prefix
  std::string_view suffix;  // for kPrefixSuffix
  std::string_view handler; // the handler's name, for documentation checks
};

// The rows in the order they are tested.
const std::vector<InternalRoute>& internalRoutes();

// The first row that matches `method` and the route path (the path below
// "/api/internal"), or -1; `id` receives the identifier cut out of the path.
int matchInternalRoute(std::string_view method, std::string_view path, std::string* id);

// Go-style path cleaning: resolves "." and "..", collapses "//", keeps a
// trailing slash. Returns the cleaned path.
std::string cleanPath(std::string_view path);

}  // namespace lw

#endif  // LARK_WIRE_CORE_ROUTER_H_
