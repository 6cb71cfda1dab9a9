// Components: every component of the service, built once from the
// configuration and the database pool, with the metrics registry the
// components that count record into. Members are declared in construction
// order, each built from the ones above it, so they are destroyed in
// reverse: the worker stops before anything it uses goes away, and the
// mirror sends what it holds after everyone else is done with it.
//
// Owns: the components. Thread-safe as each component is.
#ifndef LARK_WIRE_APP_COMPONENTS_H_
#define LARK_WIRE_APP_COMPONENTS_H_

#include <memory>

#include "analytics/clickhouse_mirror.h"
#include "callbacks/callback_dispatcher.h"
#include "callbacks/delivery_admin.h"
#include "auth/app_rate_limiter.h"
#include "auth/applications.h"
#include "auth/key_check.h"
#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "consent/consent_store.h"
#include "core/callback_routes.h"
#include "core/config.h"
#include "core/http_client.h"
#include "core/http_metrics.h"
#include "core/metrics.h"
#include "core/service_metrics.h"
#include "intake/intake.h"
#include "intake/send_gate.h"
#include "ops/consent_changes.h"
#include "ops/listings.h"
#include "ops/queue_admin.h"
#include "ops/readiness.h"
#include "ops/retention.h"
#include "ops/worker_report.h"
#include "storage/callback_deliveries.h"
#include "storage/applications_store.h"
#include "storage/db.h"
#include "storage/event_outbox.h"
#include "storage/idempotency_keys.h"
#include "storage/queue_audit.h"
#include "storage/queue_store.h"
#include "twilio/inbound.h"
#include "twilio/twilio_client.h"
#include "worker/outcomes.h"
#include "worker/pacer.h"
#include "worker/pre_send_check.h"
#include "worker/worker.h"
#include "worker/worker_lease.h"

namespace lw {

struct Components {
  // `cfg` and `pool` must outlive the components.
  Components(const Config& cfg, Pool& pool);
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  MetricsRegistry registry;
  ServiceMetrics metrics;
  HttpMetrics httpMetrics;
  HttpClient http;
  ClickHouseMirror mirror;
  SettingsCallbackRoutes callbackRoutes;
  EventOutbox events;
  QueueStore queue;
  QueueAudit audit;
  IdempotencyKeys idempotency;
  ConsentStore consent;
  ConsentFinalizer finalizer;
  ApplicationsStore applicationsStore;
  Applications applications;
  KeyCheck keyCheck;
  AppRateLimiter appRates;
  CarrierUsage carrier;
  SendGate gate;
  TwilioClient twilio;
  Pacer pacer;
  PreSendCheck check;
  Outcomes outcomes;
  Worker worker;
  WorkerLease lease;
  Intake intake;
  ConsentChanges consentChanges;
  Inbound inbound;
  Listings listings;
  QueueAdmin queueAdmin;
  WorkerReport workerReport;
  Readiness readiness;
  Retention retention;
  // The events for calling applications: the dispatcher on a pool of its
  // own, the operators' view on the shared one.
  std::unique_ptr<Pool> callbackPool;
  CallbackDeliveries dispatchedDeliveries;
  CallbackDispatcher dispatcher;
  CallbackDeliveries deliveries;
  DeliveryAdmin deliveryAdmin;
};

}  // namespace lw

#endif  // LARK_WIRE_APP_COMPONENTS_H_
