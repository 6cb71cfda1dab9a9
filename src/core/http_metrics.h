// Request counts and latencies of the HTTP front, by route pattern (the
// documented path with its parameters, never the request's own path) and
// status code.
#ifndef LARK_WIRE_CORE_HTTP_METRICS_H_
#define LARK_WIRE_CORE_HTTP_METRICS_H_

#include <string_view>

#include "core/metrics.h"

namespace lw {

// Thread-safe; holds references into the registry, which must outlive it.
class HttpMetrics {
 public:
  explicit HttpMetrics(MetricsRegistry& registry);

  // One answered request. `route` must come from a fixed set of patterns;
  // `method` is mapped onto the standard methods (others count as "other").
  void record(std::string_view method, std::string_view route, int status, double seconds);

 private:
  CounterFamily& requests_;
  HistogramFamily& duration_;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_HTTP_METRICS_H_
