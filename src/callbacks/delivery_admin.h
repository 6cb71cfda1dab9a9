// DeliveryAdmin: what operators see of the events for calling applications
// and what they do with them: the pending, failing and dead deliveries,
// and replays of one dead event or of every dead event of a callback URL,
// each committed with its audit row (sms_queue_actions).
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_CALLBACKS_DELIVERY_ADMIN_H_
#define LARK_WIRE_CALLBACKS_DELIVERY_ADMIN_H_

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "storage/callback_deliveries.h"
#include "storage/queue_audit.h"

namespace lw {

// The states a listing may ask for: "pending", "failing" or "dead".
StatusOr<DeliveryState> deliveryStateNamed(const std::string& name);

class DeliveryAdmin {
 public:
  DeliveryAdmin(CallbackDeliveries& deliveries, QueueAudit& audit)
      : deliveries_(deliveries), audit_(audit) {}
  DeliveryAdmin(const DeliveryAdmin&) = delete;
  DeliveryAdmin& operator=(const DeliveryAdmin&) = delete;

  // {"deliveries": [...], "counts": {...}}, newest first.
  StatusOr<OrderedJson> list(DeliveryState state, const std::string& url, int64_t limit);
  StatusOr<ReplayOutcome> replay(const std::string& eventId, const std::string& actor);
  StatusOr<int64_t> replayUrl(const std::string& url, const std::string& actor);
  // Every dead event of application `appId`'s messages, audited; how many.
  StatusOr<int64_t> replayApp(const std::string& appId, const std::string& actor);

 private:
  CallbackDeliveries& deliveries_;
  QueueAudit& audit_;
};

}  // namespace lw

#endif  // LARK_WIRE_CALLBACKS_DELIVERY_ADMIN_H_
