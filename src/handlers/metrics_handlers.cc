/*
 * Answers a metrics scrape by first copying the current state of the queue, worker, lease, carrier
 * usage and pool into the metrics, then writing out the registry. The refresh must come first, or
 * the answer would show the previous scrape's values.
 */
#include "handlers/metrics_handlers.h"

#include <map>
#include <string>

namespace lw {

void MetricsHandlers::refreshStateMetrics() {
  if (auto counts = listings_.queueCountsByStatus(); counts.ok()) {
    for (const auto& [status, n] : *counts) {
      metrics_.queueItems.labels({metricLabel(status)}).set(static_cast<double>(n));
    }
  }
  std::string state = worker_.status().state;
  if (state.empty()) state = "not_started";
  // One series per state, with 1 on the current one; a state missing from this list would show as
  // 0 on all four.
  for (const char* s : {"not_started", "idle", "processing", "stopped"}) {
    metrics_.workerState.labels({s}).set(state == s ? 1 : 0);
  }
  metrics_.workerLeaseHeld.set(lease_.held() ? 1 : 0);
  if (auto due = listings_.oldestDueAge(); due.ok()) {
    metrics_.oldestDueSeconds.set(absl::ToDoubleSeconds(*due));
  }
  if (auto usage = carrier_.usage(); usage.ok()) {
    metrics_.tmobileSegmentsUsed.set(
        usage->value("current_tmobile_used_segments", Json(0)).get<double>());
    metrics_.tmobileSegmentsCap.set(
        usage->value("configured_tmobile_daily_segment_cap", Json(0)).get<double>());
  }
  const PoolCounts pool = db_.counts();
  metrics_.poolOpen.set(pool.open);
  metrics_.poolInUse.set(pool.inUse);
  // raiseTo rather than set, since waits is a running total.
  metrics_.poolWaits.raiseTo(pool.waits);
}

void MetricsHandlers::handleMetrics(const HttpRequest&, HttpResponse& w) {
  refreshStateMetrics();
  w.status = 200;
  w.setHeader("Content-Type", kPrometheusTextType);
  w.setHeader("Cache-Control", "no-store");
  w.body = registry_.exposition();
}

}  // namespace lw
