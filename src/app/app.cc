#include "app/app.h"

#include <utility>

namespace lw {

App::App(Config cfg, std::unique_ptr<Pool> pool)
    : cfg_(std::move(cfg)),
      pool_(std::move(pool)),
      parts_(cfg_, *pool_),
      intakeHandlers_(parts_.intake, parts_.carrier, parts_.idempotency, parts_.worker),
      consentHandlers_(parts_.consent, parts_.consentChanges),
      opsHandlers_(cfg_, *pool_, parts_.queue, parts_.audit, parts_.finalizer, parts_.check,
                   parts_.carrier, parts_.listings, parts_.worker, parts_.lease),
      twilioHandlers_(cfg_, parts_.outcomes, parts_.inbound, parts_.metrics),
      metricsHandlers_(parts_.registry, parts_.metrics, *pool_, parts_.listings, parts_.worker,
                       parts_.carrier),
      handlers_{intakeHandlers_, consentHandlers_, opsHandlers_, twilioHandlers_,
                metricsHandlers_} {}

}  // namespace lw
