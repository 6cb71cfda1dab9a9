/*
 * Builds the service in one pass: the configuration and pool are taken over first, the components
 * are built from them, each handler group is built over the components it needs, and the groups
 * are then gathered into the set of references the routes call through. Later members keep hold of
 * earlier ones, so the declaration order in the class carries the design. The lease, retention and
 * dispatcher are started by separate calls once construction is over.
 */
#include "app/app.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace lw {
namespace {

// What the status and limits reports show of the configuration.
ReportSettings reportSettings(const Config& cfg) {
  // Credentials alone give false: there must also be something to send from, and either a
  // messaging SID or a sender number is enough.
  return {.twilioConfigured = hasTwilioRestCredentials(cfg) &&
                              (!cfg.twilioMessagingSid.empty() || !cfg.twilioSenderNumber.empty()),
          .publicBaseUrl = cfg.publicBaseUrl,
          .listenUrl = absl::StrCat(cfg.scheme, "://", cfg.host, ":", cfg.port),
          .queueRatePerSecond = cfg.queueRatePerSecond,
          .globalMps = cfg.globalMps,
          .globalSegmentMps = cfg.globalSegmentMps,
          .tmobileDailyCap = cfg.tmobileDailyCap};
}

}  // namespace

// The first two initializers move from the parameters, so everything after them must read cfg_ and
// pool_. The pool must not be null, as it is dereferenced at once. The ping lambda holds a
// reference to the Pool object, which outlives reportHandlers_ because pool_ is declared earlier.
App::App(Config cfg, std::unique_ptr<Pool> pool)
    : cfg_(std::move(cfg)),
      pool_(std::move(pool)),
      parts_(cfg_, *pool_),
      intakeHandlers_(parts_.intake, parts_.carrier, parts_.idempotency, parts_.worker,
                      parts_.appRates, cfg_.batchMaxMessages),
      consentHandlers_(parts_.consent, parts_.consentChanges),
      queueAdminHandlers_(parts_.queueAdmin, parts_.listings, parts_.workerReport),
      listingHandlers_(parts_.listings),
      reportHandlers_(reportSettings(cfg_), [&pool = *pool_] { return pool.ping().ok(); },
                      parts_.carrier, parts_.listings, parts_.workerReport),
      twilioHandlers_(cfg_, parts_.outcomes, parts_.inbound, parts_.metrics),
      metricsHandlers_(parts_.registry, parts_.metrics, *pool_, parts_.listings, parts_.worker,
                       parts_.lease, parts_.carrier),
      readinessHandlers_(parts_.readiness),
      callbackHandlers_(parts_.deliveryAdmin),
      applicationHandlers_(parts_.applications),
      handlers_{.intake = intakeHandlers_,
                .consent = consentHandlers_,
                .queueAdmin = queueAdminHandlers_,
                .listings = listingHandlers_,
                .reports = reportHandlers_,
                .twilio = twilioHandlers_,
                .metrics = metricsHandlers_,
                .readiness = readinessHandlers_,
                .callbacks = callbackHandlers_,
                .applications = applicationHandlers_} {}

}  // namespace lw
