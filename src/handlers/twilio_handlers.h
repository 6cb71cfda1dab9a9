// Twilio's two webhooks: delivery status callbacks and inbound messages,
// each verified by Twilio's request signature.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_TWILIO_HANDLERS_H_
#define LARK_WIRE_HANDLERS_TWILIO_HANDLERS_H_

#include "core/config.h"
#include "core/http.h"
#include "core/service_metrics.h"
#include "twilio/inbound.h"
#include "worker/outcomes.h"

namespace lw {

class TwilioHandlers {
 public:
  // Counts requests refused for their signature into `metrics`.
  TwilioHandlers(const Config& cfg, Outcomes& outcomes, Inbound& inbound, ServiceMetrics& metrics)
      : cfg_(cfg),
        outcomes_(outcomes),
        inbound_(inbound),
        signatureFailures_(metrics.signatureFailures) {}

  // Answers 200 {"status": "ok"} to every authentic callback, whatever the
  // database did, except when it was away or saturated and the callback
  // was not stored: then 503, so that it is sent again.
  void handleTwilioStatus(const HttpRequest& r, HttpResponse& w);
  // Answers an empty TwiML document: the service never replies with text.
  void handleTwilioInbound(const HttpRequest& r, HttpResponse& w);

 private:
  const Config& cfg_;
  Outcomes& outcomes_;
  Inbound& inbound_;
  CounterFamily& signatureFailures_;  // {webhook}: inbound, status
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_TWILIO_HANDLERS_H_
