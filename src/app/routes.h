// The route table of the internal API and the HTTP front around it: the
// security header, the public routes, the bearer check and the dispatch to
// the handler groups. Adding a route: a row here (routes.cc), a handler
// method on its group, and the operation in docs/openapi.yaml.
#ifndef LARK_WIRE_APP_ROUTES_H_
#define LARK_WIRE_APP_ROUTES_H_

#include <string>
#include <string_view>
#include <vector>

#include "auth/key_check.h"
#include "core/config.h"
#include "core/http.h"
#include "core/http_metrics.h"
#include "core/router.h"
#include "handlers/callback_handlers.h"
#include "handlers/application_handlers.h"
#include "handlers/consent_handlers.h"
#include "handlers/intake_handlers.h"
#include "handlers/listing_handlers.h"
#include "handlers/metrics_handlers.h"
#include "handlers/queue_admin_handlers.h"
#include "handlers/readiness_handlers.h"
#include "handlers/report_handlers.h"
#include "handlers/twilio_handlers.h"

namespace lw {

// The handler groups a route may call.
struct HandlerGroups {
  IntakeHandlers& intake;
  ConsentHandlers& consent;
  QueueAdminHandlers& queueAdmin;
  ListingHandlers& listings;
  ReportHandlers& reports;
  TwilioHandlers& twilio;
  MetricsHandlers& metrics;
  ReadinessHandlers& readiness;
  CallbackHandlers& callbacks;
  ApplicationHandlers& applications;
};

// `id` is the identifier a prefix route cut out of the path, else "".
using RouteCall = void (*)(const HandlerGroups& h, const HttpRequest& r, HttpResponse& w,
                           const std::string& id);

// One row: the pattern below "/api/internal", the handler's name (which
// the API reference names too), the call, and the name of the identifier
// a prefix route cuts out of the path (for the route pattern metrics show).
struct InternalRoute : RoutePattern {
  std::string_view handler;
  RouteCall call;
  std::string_view param = "id";
};

// The rows in the order they are tested.
const std::vector<InternalRoute>& internalRoutes();

// The first row that serves `method` and the route path (the path below
// "/api/internal"), or -1; `id` receives the identifier cut out of the path.
int matchInternalRoute(std::string_view method, std::string_view path, std::string* id);

// The route pattern a request is served under, for metrics: the documented
// path with "{id}"-style parameters ("/api/internal/queue/{id}/retry"), or
// "unmatched". Never the request's own path.
std::string_view routePattern(std::string_view method, std::string_view path);

// The whole HTTP front for one request, counted in `metrics` under its
// route pattern. Internal routes need a key `keys` accepts whose scopes
// open the route (auth/route_scopes.h); the handlers see who it is in
// HttpRequest::caller.
void serveHttp(const Config& cfg, const HandlerGroups& h, KeyCheck& keys, HttpMetrics& metrics,
               const HttpRequest& r, HttpResponse& w);

}  // namespace lw

#endif  // LARK_WIRE_APP_ROUTES_H_
