// CallbackHandlers: the operators' routes of the events for calling
// applications: list deliveries, replay one dead event, replay every dead
// event of a callback URL.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_CALLBACK_HANDLERS_H_
#define LARK_WIRE_HANDLERS_CALLBACK_HANDLERS_H_

#include <string>

#include "callbacks/delivery_admin.h"
#include "core/http.h"

namespace lw {

class CallbackHandlers {
 public:
  explicit CallbackHandlers(DeliveryAdmin& admin) : admin_(admin) {}

  // GET /callbacks/deliveries?state=pending|failing|dead&callback_url=&limit=
  void handleListCallbackDeliveries(const HttpRequest& r, HttpResponse& w);
  // POST /callbacks/deliveries/{event_id}/replay
  void handleReplayCallbackEvent(const HttpRequest& r, HttpResponse& w, const std::string& id);
  // POST /callbacks/replay-dead {"callback_url": "..."}
  void handleReplayDeadCallbacks(const HttpRequest& r, HttpResponse& w);

 private:
  DeliveryAdmin& admin_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_CALLBACK_HANDLERS_H_
