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
      applicationsStore(pool),
      applications(applicationsStore),
      keyCheck({.adminToken = cfg.internalApiToken,
                .cacheTtl = cfg.keyCacheTtl,
                .failuresPerMinute = cfg.authFailuresPerMinute},
               applicationsStore),
      carrier(pool, queue, cfg.tmobileDailyCap),
      gate(pool, consent, queue, carrier),
      twilio(cfg, http),
      pacer(cfg.globalMps, cfg.globalSegmentMps),
      check(gate),
      outcomes(cfg.retrySchedule, queue, consent, finalizer, carrier, mirror, metrics),
      worker(queue, check, pacer, twilio, outcomes, metrics, cfg.maxSendsInFlight),
      lease(cfg, pool, worker),
      intake(cfg.maxRetries, pool, queue, gate, carrier, mirror),
      consentChanges(cfg.maxRetries, pool, consent, intake, [this] { worker.wake(); }),
      inbound(pool, consent, mirror, metrics),
      listings(pool),
      queueAdmin(queue, audit, finalizer, check, [this] { worker.wake(); }),
      workerReport(worker, lease) {}

}  // namespace lw
