// GET /api/internal/metrics: every metric in the Prometheus text format.
// Counters are recorded where things happen; the gauges that mirror the
// queue, the worker, the T-Mobile cap and the database pool are read here,
// at scrape time.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_METRICS_HANDLERS_H_
#define LARK_WIRE_HANDLERS_METRICS_HANDLERS_H_

#include "carrier/carrier_usage.h"
#include "core/http.h"
#include "core/metrics.h"
#include "core/service_metrics.h"
#include "ops/listings.h"
#include "storage/db.h"
#include "worker/worker.h"
#include "worker/worker_lease.h"

namespace lw {

class MetricsHandlers {
 public:
  MetricsHandlers(const MetricsRegistry& registry, ServiceMetrics& metrics, Pool& db,
                  Listings& listings, Worker& worker, WorkerLease& lease, CarrierUsage& carrier)
      : registry_(registry),
        metrics_(metrics),
        db_(db),
        listings_(listings),
        worker_(worker),
        lease_(lease),
        carrier_(carrier) {}

  void handleMetrics(const HttpRequest& r, HttpResponse& w);

 private:
  // A read that fails leaves the last values in place; the scrape still
  // answers.
  void refreshStateMetrics();

  const MetricsRegistry& registry_;
  ServiceMetrics& metrics_;
  Pool& db_;
  Listings& listings_;
  Worker& worker_;
  WorkerLease& lease_;
  CarrierUsage& carrier_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_METRICS_HANDLERS_H_
