/*
 * Counts answered requests and times their handlers. The constructor obtains both metric families
 * from the registry once, and record then picks the labelled series and updates them.
 */
#include "core/http_metrics.h"

#include <array>
#include <string>

namespace lw {
namespace {

// Returns the table's own text, never the caller's, so invented methods share one series. The
// match is case-sensitive: "get" counts as "other".
std::string_view knownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "other";
}

}  // namespace

HttpMetrics::HttpMetrics(MetricsRegistry& registry)
    : requests_(registry.counterFamily("lark_wire_http_requests_total",
                                       "HTTP requests answered, by method, route pattern and status code.",
                                       {"method", "route", "code"}, 1000)),
      duration_(registry.histogramFamily("lark_wire_http_request_duration_seconds",
                                         "Time spent in the handler, by method and route pattern.",
                                         {"method", "route"}, latencyBuckets(), 300)) {}

void HttpMetrics::record(std::string_view method, std::string_view route, int status,
                         double seconds) {
  std::string_view m = knownMethod(method);
  std::string code = std::to_string(status);
  requests_.labels({m, route, code}).inc();
  // Durations carry no status code, so a 200 and a 500 on one route share a histogram.
  duration_.labels({m, route}).observe(seconds);
}

}  // namespace lw
