// The service's own metric families, registered once at start-up
// (app/components.h). Each component that counts is handed this in its
// constructor and records into its families; the metrics endpoint refreshes
// the gauges that mirror database, worker and pool state before it renders.
//
// Label values come from fixed vocabularies (outcomes, statuses, route
// patterns) or pass through metricLabel(), which lets no phone number,
// identifier or free text through.
#ifndef LARK_WIRE_CORE_SERVICE_METRICS_H_
#define LARK_WIRE_CORE_SERVICE_METRICS_H_

#include <string>
#include <string_view>

#include "core/metrics.h"

namespace lw {

struct ServiceMetrics {
  explicit ServiceMetrics(MetricsRegistry& registry);

  // Queue and worker, refreshed at each scrape.
  GaugeFamily& queueItems;        // {status}
  GaugeFamily& workerState;       // {state}: 1 for the current state, else 0
  Gauge& sendsInFlight;           // Twilio exchanges under way
  // For the alert rules (deploy/prometheus/alerts.yml): 1 while this
  // instance holds the worker lease, and how long the item due first has
  // been due (0 when none is).
  Gauge& workerLeaseHeld;
  Gauge& oldestDueSeconds;

  // Send attempts and Twilio.
  CounterFamily& sends;           // {outcome}: sent, retry, stuck, failed, refused
  CounterFamily& sendErrors;      // {code}: Twilio error code of failed attempts
  // {write}: sent, failure, release, unknown, stale — settling writes that
  // found their attempt's row moved on and changed nothing.
  CounterFamily& settleLostRaces;
  HistogramFamily& twilioLatency; // {result}: accepted, rejected, error

  // Webhooks and consent.
  CounterFamily& signatureFailures;  // {webhook}: inbound, status
  CounterFamily& inboundKeywords;    // {action}: opt_out, opt_in, help, none
  CounterFamily& consentChanges;     // {source, status}

  // The T-Mobile cap, refreshed at each scrape.
  Gauge& tmobileSegmentsUsed;
  Gauge& tmobileSegmentsCap;

  // The ClickHouse mirror.
  CounterFamily& clickHouseRows;  // {result}: queued, sent, dropped

  // The database pool, copied from its own counts at each scrape.
  Gauge& poolOpen;
  Gauge& poolInUse;
  Counter& poolWaits;
};

// `value` when it is a short lower-case word ([a-z0-9_.:-], at most 40
// characters, no run of five digits or more), else "other". Empty gives
// `empty`.
std::string metricLabel(std::string_view value, std::string_view empty = "none");

// A Twilio error code (digits only, at most 6), "none" when empty, else
// "other".
std::string twilioCodeLabel(std::string_view code);

}  // namespace lw

#endif  // LARK_WIRE_CORE_SERVICE_METRICS_H_
