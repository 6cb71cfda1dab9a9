// Which scopes open which internal route: the table every request is
// checked against at the front, by method and route pattern (the pattern
// metrics count under, e.g. "/api/internal/queue/{id}/retry").
//
//  - send: sending, validating, the test text, and the sender's own
//    outbound messages (read alone opens those too);
//  - read: listings and reports;
//  - operate: queue administration and consent changes;
//  - metrics: the Prometheus endpoint only;
//  - admin: applications and keys.
//
// A route missing from the table needs admin, so a route added without a
// row is closed rather than open.
#ifndef LARK_WIRE_AUTH_ROUTE_SCOPES_H_
#define LARK_WIRE_AUTH_ROUTE_SCOPES_H_

#include <cstdint>
#include <string_view>

#include "core/caller.h"

namespace lw {

struct RouteScopes {
  // Any one of these bits opens the route; 0 means any valid key.
  uint32_t accepted = 0;
  // The scope a refusal names.
  Scope named = Scope::kAdmin;
};

RouteScopes routeScopes(std::string_view method, std::string_view pattern);

// Whether the table has a row for the route (tests check every route has).
bool hasRouteScopes(std::string_view method, std::string_view pattern);

}  // namespace lw

#endif  // LARK_WIRE_AUTH_ROUTE_SCOPES_H_
