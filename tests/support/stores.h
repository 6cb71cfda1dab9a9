// The service's lower components over the test database, for tests of the
// components built on them: each test adds the one it tests (an Intake, a
// Worker...) with these as its real collaborators.
#ifndef LARK_WIRE_TESTS_SUPPORT_STORES_H_
#define LARK_WIRE_TESTS_SUPPORT_STORES_H_

#include <memory>

#include "analytics/clickhouse_mirror.h"
#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "consent/consent_store.h"
#include "core/config.h"
#include "intake/send_gate.h"
#include "core/http_client.h"
#include "core/metrics.h"
#include "core/service_metrics.h"
#include "storage/db.h"
#include "storage/queue_audit.h"
#include "storage/queue_store.h"
#include "support/test_app.h"

namespace lw::testing {

struct Stores {
  // `c` names the database (testConfig() by default), the mirror's
  // ClickHouse and the T-Mobile cap.
  explicit Stores(Config c)
      : cfg(std::move(c)),
        pool(testPool(cfg)),
        metrics(registry),
        http(cfg.requestTimeout),
        mirror(cfg, http, metrics),
        queue(*pool),
        audit(*pool),
        consent(*pool, mirror, metrics),
        finalizer(queue, consent, audit),
        carrier(*pool, queue, cfg.tmobileDailyCap),
        gate(*pool, consent, queue, carrier) {}

  Config cfg;
  std::unique_ptr<Pool> pool;
  MetricsRegistry registry;
  ServiceMetrics metrics;
  HttpClient http;
  ClickHouseMirror mirror;
  QueueStore queue;
  QueueAudit audit;
  ConsentStore consent;
  ConsentFinalizer finalizer;
  CarrierUsage carrier;
  SendGate gate;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_STORES_H_
