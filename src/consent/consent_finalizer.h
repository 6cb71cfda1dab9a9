// ConsentFinalizer: consent changes that wait for a queue item to end. An
// opt-out with a confirmation text is written only once the confirmation's
// queue item is delivered, failed, parked, canceled or deleted.
//
// Owns: nothing in memory; the pending changes live on their queue rows.
// Thread-safe: of several terminal events for one item exactly one writes
// the change.
#ifndef LARK_WIRE_CONSENT_CONSENT_FINALIZER_H_
#define LARK_WIRE_CONSENT_CONSENT_FINALIZER_H_

#include <string>
#include <string_view>

#include "consent/consent_store.h"
#include "storage/queue_audit.h"
#include "storage/queue_store.h"

namespace lw {

// True for the queue statuses that apply a deferred consent change; the
// status is trimmed and lower-cased first.
bool isConsentFinalizingQueueStatus(std::string_view status);

class ConsentFinalizer {
 public:
  ConsentFinalizer(QueueStore& queue, ConsentStore& consent, QueueAudit& audit)
      : queue_(queue), consent_(consent), audit_(audit) {}
  ConsentFinalizer(const ConsentFinalizer&) = delete;
  ConsentFinalizer& operator=(const ConsentFinalizer&) = delete;

  // Whether a change to `status` for `phone` waits on an item (other than
  // `excludeQueueId`, which may be "") that has not ended. A failed lookup
  // answers false.
  bool hasPending(const std::string& phone, const std::string& status,
                  const std::string& excludeQueueId);

  // Writes the pending change of `queueId` once `terminalStatus` is one that
  // finalizes, with an audit row. A change another event already took, or
  // none at all, is left alone; a failed write leaves it pending. Failures
  // are logged.
  void finalize(const std::string& queueId, const std::string& terminalStatus);

 private:
  QueueStore& queue_;
  ConsentStore& consent_;
  QueueAudit& audit_;
};

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_FINALIZER_H_
