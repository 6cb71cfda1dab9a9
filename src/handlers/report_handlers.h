// The reports: public health, integration status, sending limits, T-Mobile
// usage, queue counts and sends per minute.
//
// Owns: the few settings it shows (a copy). Thread-safe.
#ifndef LARK_WIRE_HANDLERS_REPORT_HANDLERS_H_
#define LARK_WIRE_HANDLERS_REPORT_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "carrier/carrier_usage.h"
#include "core/http.h"
#include "ops/listings.h"
#include "ops/worker_report.h"

namespace lw {

// The settings the status and limits reports show, as the service runs
// with them.
struct ReportSettings {
  bool twilioConfigured = false;  // credentials and a sender identity are set
  std::string publicBaseUrl;
  std::string listenUrl;  // "scheme://host:port"
  int64_t queueRatePerSecond = 0;
  int64_t globalMps = 0;
  int64_t globalSegmentMps = 0;
  int64_t tmobileDailyCap = 0;
};

class ReportHandlers {
 public:
  // `databaseConnected` asks the database whether it answers; it is called
  // once per status report.
  ReportHandlers(ReportSettings settings, std::function<bool()> databaseConnected,
                 CarrierUsage& carrier, Listings& listings, WorkerReport& worker)
      : settings_(std::move(settings)),
        databaseConnected_(std::move(databaseConnected)),
        carrier_(carrier),
        listings_(listings),
        worker_(worker) {}

  void handlePublicHealth(const HttpRequest& r, HttpResponse& w);
  void handleIntegrationStatus(const HttpRequest& r, HttpResponse& w);
  void handleLimits(const HttpRequest& r, HttpResponse& w);
  void handleTMobileUsage(const HttpRequest& r, HttpResponse& w);
  void handleQueueCounts(const HttpRequest& r, HttpResponse& w);
  void handleSendsPerMinute(const HttpRequest& r, HttpResponse& w);

 private:
  const ReportSettings settings_;
  const std::function<bool()> databaseConnected_;
  CarrierUsage& carrier_;
  Listings& listings_;
  WorkerReport& worker_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_REPORT_HANDLERS_H_
