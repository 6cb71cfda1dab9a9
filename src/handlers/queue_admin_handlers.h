// The queue administration endpoints: list and show items with their audit
// trail, and the operators' moves (cancel, retry, mark pending retry, retry
// every stuck item, clear), each one call to QueueAdmin whose typed answer
// maps to HTTP here.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_QUEUE_ADMIN_HANDLERS_H_
#define LARK_WIRE_HANDLERS_QUEUE_ADMIN_HANDLERS_H_

#include <string>

#include "core/http.h"
#include "ops/listings.h"
#include "ops/queue_admin.h"
#include "ops/worker_report.h"

namespace lw {

class QueueAdminHandlers {
 public:
  // `listings` serves the queue listing and the item views, `worker` the
  // worker record the listing carries.
  QueueAdminHandlers(QueueAdmin& admin, Listings& listings, WorkerReport& worker)
      : admin_(admin), listings_(listings), worker_(worker) {}

  void handleListQueue(const HttpRequest& r, HttpResponse& w);
  void handleGetQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleQueueItemActions(const HttpRequest& r, HttpResponse& w, const std::string& id);
  // DELETE /queue/{id} cancels the item.
  void handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleRetryQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleRetryStuck(const HttpRequest& r, HttpResponse& w);
  void handleClearQueue(const HttpRequest& r, HttpResponse& w);

 private:
  QueueAdmin& admin_;
  Listings& listings_;
  WorkerReport& worker_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_QUEUE_ADMIN_HANDLERS_H_
