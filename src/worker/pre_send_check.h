// PreSendCheck: whether a claimed (or operator-retried) item may still be
// sent: consent, the manual lock, a pending opt-out, the content policy and
// the T-Mobile cap.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_WORKER_PRE_SEND_CHECK_H_
#define LARK_WIRE_WORKER_PRE_SEND_CHECK_H_

#include <string>

#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "consent/consent_store.h"
#include "storage/queue_item.h"

namespace lw {

// The answer of the check: an empty reason means the item may go; else the
// reason (the error text) and a refusal code such as "not_opted_in",
// "pending_opt_out", "invalid_content", "cap_limit" or "hard_twilio_error".
struct RetrySafetyResult {
  std::string reason;
  std::string code;
};

class PreSendCheck {
 public:
  PreSendCheck(ConsentStore& consent, ConsentFinalizer& finalizer, CarrierUsage& carrier)
      : consent_(consent), finalizer_(finalizer), carrier_(carrier) {}
  PreSendCheck(const PreSendCheck&) = delete;
  PreSendCheck& operator=(const PreSendCheck&) = delete;

  // A refusal for a known T-Mobile item over the cap records a
  // "cap_blocked" usage event.
  RetrySafetyResult check(const QueueItem& item);

 private:
  ConsentStore& consent_;
  ConsentFinalizer& finalizer_;
  CarrierUsage& carrier_;
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_PRE_SEND_CHECK_H_
