#include "app/components.h"

namespace lw {

Components::Components(const Config& cfg, Pool& pool)
    : metrics(registry),
      httpMetrics(registry),
      http(cfg.requestTimeout),
      mirror(cfg, http, metrics),
      queue(pool),
      audit(pool),
      idempotency(pool),
      consent(pool, mirror, metrics),
      finalizer(queue, consent, audit),
      carrier(pool, cfg.tmobileDailyCap),
      twilio(cfg, http),
      pacer(cfg.globalMps, cfg.globalSegmentMps),
      check(consent, finalizer, carrier),
      outcomes(cfg.retrySchedule, queue, consent, finalizer, carrier, mirror, metrics),
      worker(queue, check, pacer, twilio, outcomes, metrics, cfg.maxSendsInFlight),
      lease(cfg, pool, worker),
      intake(cfg.maxRetries, pool, queue, consent, finalizer, carrier, mirror),
      inbound(pool, consent, mirror, metrics),
      listings(pool),
      queueAdmin(queue, audit, finalizer, check, [this] { worker.wake(); }),
      workerReport(worker, lease) {}

}  // namespace lw
