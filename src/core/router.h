// Routing pieces the HTTP front is made of: route patterns of the kind the
// internal API uses (exact paths, subtrees, and subtrees with a fixed
// suffix), Go-style path cleaning and the multiplexer's own answers.
#ifndef LARK_WIRE_CORE_ROUTER_H_
#define LARK_WIRE_CORE_ROUTER_H_

#include <string>
#include <string_view>

#include "core/http.h"

namespace lw {

enum class RouteMatch { kExact, kPrefix, kPrefixSuffix };

struct RoutePattern {
  std::string_view method;
  RouteMatch match;
  std::string_view path;    // exact path, or the prefix
  std::string_view suffix;  // for kPrefixSuffix
};

// Whether `pattern` serves `method` and `path`; for a prefix pattern `id`
// receives the identifier cut out of the path.
bool matchRoute(const RoutePattern& pattern, std::string_view method, std::string_view path,
                std::string* id);

// Go-style path cleaning: resolves "." and "..", collapses "//", keeps a
// trailing slash. Returns the cleaned path.
std::string cleanPath(std::string_view path);

// The Location of a redirect to the decoded, cleaned `path`, keeping the
// request's raw query: both escaped again, so the result holds no control
// byte, blank, quote or angle bracket, and a path of "/\\host" cannot
// turn into a link to another host.
std::string redirectLocation(std::string_view path, std::string_view rawQuery);

// 301 to `path` (decoded and cleaned), keeping the request's query; the
// Location and the HTML body are escaped again.
void redirect(const HttpRequest& r, HttpResponse& w, const std::string& path);

// The multiplexer's plain-text 404 for a path no route serves.
void plainNotFound(HttpResponse& w);

// The multiplexer's plain-text 400, for a path no route may see.
void plainBadRequest(HttpResponse& w);

}  // namespace lw

#endif  // LARK_WIRE_CORE_ROUTER_H_
