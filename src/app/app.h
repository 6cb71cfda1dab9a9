// App: the service put together. It builds every component once
// (components.h), the handler groups over them, and serves HTTP through the
// route table (routes.h). Members are declared in construction order and
// destroyed in reverse, so the worker stops before anything it uses goes
// away.
//
// Owns: the configuration, the database pool, the components and the
// handler groups.
// Thread-safe: serveHttp may run on many threads at once.
#ifndef LARK_WIRE_APP_APP_H_
#define LARK_WIRE_APP_APP_H_

#include <memory>

#include "app/components.h"
#include "app/routes.h"
#include "core/config.h"
#include "core/http.h"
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
#include "storage/db.h"

namespace lw {

class App {
 public:
  App(Config cfg, std::unique_ptr<Pool> pool);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Competes for the worker lease and runs the worker while holding it
  // (nothing when the worker is off in the configuration); so does
  // retention, when it is on.
  void startWorker() {
    parts_.lease.start();
    parts_.retention.start();
  }
  // Stops retention and the worker, waiting for the pass under way, and
  // hands the lease back.
  void stopWorker() {
    parts_.retention.stop();
    parts_.lease.stop();
  }
  // Posts events to calling applications (nothing when they are off).
  void startCallbacks() { parts_.dispatcher.start(); }
  void stopCallbacks() { parts_.dispatcher.stop(); }

  void serveHttp(const HttpRequest& r, HttpResponse& w) {
    lw::serveHttp(cfg_, handlers_, parts_.keyCheck, parts_.httpMetrics, r, w);
  }

  const Config& config() const { return cfg_; }

  // For tests that drive the service through HTTP and look inside.
  QueueStore& queueStoreForTest() { return parts_.queue; }
  Pool& poolForTest() { return *pool_; }
  Applications& applicationsForTest() { return parts_.applications; }

 private:
  const Config cfg_;
  const std::unique_ptr<Pool> pool_;
  Components parts_;
  IntakeHandlers intakeHandlers_;
  ConsentHandlers consentHandlers_;
  QueueAdminHandlers queueAdminHandlers_;
  ListingHandlers listingHandlers_;
  ReportHandlers reportHandlers_;
  TwilioHandlers twilioHandlers_;
  MetricsHandlers metricsHandlers_;
  ReadinessHandlers readinessHandlers_;
  CallbackHandlers callbackHandlers_;
  ApplicationHandlers applicationHandlers_;
  const HandlerGroups handlers_;
};

}  // namespace lw

#endif  // LARK_WIRE_APP_APP_H_
