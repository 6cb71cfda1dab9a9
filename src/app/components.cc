/*
 * Wires the service's components to each other by passing references through their constructors,
 * from metrics and storage up to the worker, the admin operations and the callback dispatcher.
 * Where a component needs only one action or answer from another, it gets a small lambda instead
 * of the whole object. The dispatcher alone works on a second pool, made here from the shared
 * pool's DSN.
 */
#include "app/components.h"

namespace lw {
namespace {

// A few connections of the dispatcher's own, so a burst of events never
// waits on (or holds) the connections requests and the worker use.
std::unique_ptr<Pool> callbackPoolBeside(Pool& pool) {
  // Reusing the shared pool's DSN keeps both pools on the same database.
  std::unique_ptr<Pool> own = Pool::openParsed(pool.dsn());
  // These four connections come on top of the shared pool's maximum, so the database's own
  // connection limit has to leave room for both.
  own->setLimits({.maxIdle = 2, .maxOpen = 4});
  return own;
}

}  // namespace

// The lambdas capture this and reach worker or lease when they are called, so readiness and
// retention see whether the lease is held at that moment, not at start-up. callbackPool must come
// before dispatchedDeliveries, which dereferences it. appRates is missing from the list because it
// is default-constructed.
Components::Components(const Config& cfg, Pool& pool)
    : metrics(registry),
      httpMetrics(registry),
      http(cfg.requestTimeout),
      mirror(cfg, http, metrics),
      callbackRoutes(cfg.callbacks),
      events(callbackRoutes, cfg.callbacks.replyWindow),
      queue(pool, events),
      audit(pool),
      idempotency(pool),
      consent(pool, mirror, metrics),
      finalizer(queue, consent, audit),
      applicationsStore(pool),
      applications(applicationsStore, cfg.callbacks.allowedHosts),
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
      intake(cfg.maxRetries, pool, queue, gate, carrier, mirror, cfg.callbacks),
      consentChanges(cfg.maxRetries, pool, consent, intake, [this] { worker.wake(); }),
      inbound(pool, consent, mirror, metrics, events),
      listings(pool),
      queueAdmin(queue, audit, finalizer, check, [this] { worker.wake(); }),
      workerReport(worker, lease),
      readiness(cfg.databaseDsn, [this] { return lease.held(); }),
      retention(cfg.retentionDays, pool, [this] { return lease.held(); }, registry),

      callbackPool(callbackPoolBeside(pool)),
      dispatchedDeliveries(*callbackPool),
      dispatcher(cfg.callbacks, callbackRoutes, dispatchedDeliveries, registry),
      deliveries(pool),
      deliveryAdmin(deliveries, audit) {}

}  // namespace lw
