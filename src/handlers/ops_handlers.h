// The operations API: queue administration (with its audit trail), the
// listings of messages, deliveries and errors, and the status, limits,
// usage and count reports. Bodies in queue_admin_handlers.cc, listing_handlers.cc and
// report_handlers.cc.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_OPS_HANDLERS_H_
#define LARK_WIRE_HANDLERS_OPS_HANDLERS_H_

#include <string>

#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "core/config.h"
#include "core/http.h"
#include "ops/listings.h"
#include "storage/db.h"
#include "storage/queue_audit.h"
#include "storage/queue_store.h"
#include "worker/pre_send_check.h"
#include "worker/worker.h"
#include "worker/worker_lease.h"

namespace lw {

// Keeps no request state in its members: it holds only references to components built elsewhere.
// The handlers return nothing, so a refusal or failure can reach the client only through `w`.
class OpsHandlers {
 public:
  // The arguments are bound, not copied, so each must outlive this object. That includes the
  // config: a temporary passed here would be gone once the constructor call ends.
  OpsHandlers(const Config& cfg, Pool& db, QueueStore& queue, QueueAudit& audit,
              ConsentFinalizer& finalizer, PreSendCheck& check, CarrierUsage& carrier,
              Listings& listings, Worker& worker, WorkerLease& lease)
      : cfg_(cfg),
        db_(db),
        queue_(queue),
        audit_(audit),
        finalizer_(finalizer),
        check_(check),
        carrier_(carrier),
        listings_(listings),
        worker_(worker),
        lease_(lease) {}

  // ---- Queue administration (queue_admin_handlers.cc) ---------------------
  void handleListQueue(const HttpRequest& r, HttpResponse& w);
  // The item's id arrives as its own argument, so whoever routes the request has to take it out of
  // the path.
  void handleGetQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleRetryQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleRetryStuck(const HttpRequest& r, HttpResponse& w);
  void handleClearQueue(const HttpRequest& r, HttpResponse& w);
  void handleQueueItemActions(const HttpRequest& r, HttpResponse& w, const std::string& id);

  // ---- Listings (listing_handlers.cc) -------------------------------------
  void handleListMessages(const HttpRequest& r, HttpResponse& w, const std::string& direction);
  void handleConversation(const HttpRequest& r, HttpResponse& w);
  void handleGetMessage(const HttpRequest& r, HttpResponse& w, const std::string& id);
  // The caller picks `errorsOnly`, so one handler can serve both the full list and the failures.
  void handleListDeliveries(const HttpRequest& r, HttpResponse& w, bool errorsOnly);
  void handleRecentErrors(const HttpRequest& r, HttpResponse& w);
  void handleDeliveryErrorsByCode(const HttpRequest& r, HttpResponse& w);

  // ---- Reports (report_handlers.cc) ---------------------------------------
  void handlePublicHealth(const HttpRequest& r, HttpResponse& w);
  void handleIntegrationStatus(const HttpRequest& r, HttpResponse& w);
  void handleLimits(const HttpRequest& r, HttpResponse& w);
  void handleTMobileUsage(const HttpRequest& r, HttpResponse& w);
  void handleQueueCounts(const HttpRequest& r, HttpResponse& w);
  void handleSendsPerMinute(const HttpRequest& r, HttpResponse& w);

  // What differs between the single retry and mark pending retry.
  struct ManualRetry;

 private:
  // ManualRetry is only declared above, which is enough for a reference; a source file must define
  // it before it reads its fields or creates one. Its declaration is public so that code outside
  // the class can name the type.
  void manualRetry(const HttpRequest& r, HttpResponse& w, const std::string& id,
                   const ManualRetry& how);

  // Members are initialized in this order, whatever the constructor's list says, so keep the two
  // in step when adding one. Reference members also mean the object cannot be assigned to, and a
  // copy would share the same components.
  const Config& cfg_;
  Pool& db_;
  QueueStore& queue_;
  QueueAudit& audit_;
  ConsentFinalizer& finalizer_;
  PreSendCheck& check_;
  CarrierUsage& carrier_;
  Listings& listings_;
  Worker& worker_;
  WorkerLease& lease_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_OPS_HANDLERS_H_
