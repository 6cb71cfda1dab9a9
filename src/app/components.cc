#include "app/components.h"

namespace lw {

Components::Components(const Config& cfg, Pool& pool)
    : http(cfg.requestTimeout),
      mirror(cfg, http),
      queue(pool),
      audit(pool),
      idempotency(pool),
      consent(pool, mirror),
      finalizer(queue, consent, audit),
      carrier(pool, cfg.tmobileDailyCap),
      twilio(cfg, http),
      pacer(cfg.globalMps, cfg.globalSegmentMps),
      check(consent, finalizer, carrier),
      outcomes(cfg.retrySchedule, queue, consent, finalizer, carrier, mirror),
      worker(queue, check, pacer, twilio, outcomes),
      intake(cfg.maxRetries, pool, queue, consent, finalizer, carrier, mirror),
      inbound(pool, consent, mirror),
      listings(pool) {}

}  // namespace lw
