// ConsentFinalizer: consent changes that wait for a queue item to end. An
// opt-out with a confirmation text is written only once the confirmation's
// queue item is delivered, failed, parked, canceled or deleted.
//
// A waiting change never overrides a consent write stored after its item
// was queued (a STOP or START by SMS, Twilio's 21610, an API write): the
// item keeps the number's last change as read in the transaction that
// queued it, and the settling transaction compares it with the last change
// it reads under lock. The person's or operator's later word wins, and the
// change is settled as skipped with an audit row that says why. Reading the change, writing the
// consent, the audit row and the stamp that settles it are one transaction.
//
// Owns: nothing in memory; the pending changes live on their queue rows.
// Thread-safe: of several terminal events for one item exactly one settles
// the change.
#ifndef LARK_WIRE_CONSENT_CONSENT_FINALIZER_H_
#define LARK_WIRE_CONSENT_CONSENT_FINALIZER_H_

#include <string>
#include <string_view>
#include <vector>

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

  // Settles the pending change of `queueId` once `terminalStatus` is one
  // that finalizes. A change already settled, or none at all, is left
  // alone; a failed write leaves it pending. Failures are logged.
  void finalize(const std::string& queueId, const std::string& terminalStatus);
  // The same for an item Twilio accepted when no status callback will ever
  // come (no public base URL to send them to): "sent" is its last news.
  void finalizeSentWithoutCallbacks(const std::string& queueId);

  // Inside a caller's transaction: settles the pending change of `queueId`
  // (nothing when none waits). An error leaves the caller's transaction to
  // roll back. Consent written is appended to `written`, for mirror() once
  // the transaction has committed.
  Status finalizeIn(Conn& c, const std::string& queueId, const std::string& terminalStatus,
                    std::vector<ConsentWrite>* written);
  // finalizeIn for each of `queueIds`, each undone alone when it fails;
  // returns the ids that could not be settled.
  StatusOr<std::vector<std::string>> finalizeEach(Conn& c, const std::vector<std::string>& queueIds,
                                                  const std::string& terminalStatus,
                                                  std::vector<ConsentWrite>* written);
  void mirror(const std::vector<ConsentWrite>& written);

 private:
  void settleAndLog(const std::string& queueId, const std::string& terminalStatus);
  // Writes the change, or skips it when consent changed after the item was
  // queued; either way with its audit row. `writeFailed` tells a failed
  // consent write from other errors.
  Status settle(Conn& c, const std::string& queueId, const PendingConsentChange& change,
                const std::string& terminalStatus, std::vector<ConsentWrite>* written,
                bool* writeFailed);

  QueueStore& queue_;
  ConsentStore& consent_;
  QueueAudit& audit_;
};

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_FINALIZER_H_
