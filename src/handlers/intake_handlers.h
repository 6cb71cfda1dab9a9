// The internal endpoints that hand outbound messages to the queue: send and
// its sister routes, reply, validate and test.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_
#define LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_

#include <string>

#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "consent/consent_store.h"
#include "core/http.h"
#include "intake/intake.h"
#include "worker/worker.h"

namespace lw {

class IntakeHandlers {
 public:
  IntakeHandlers(Intake& intake, ConsentStore& consent, ConsentFinalizer& finalizer,
                 CarrierUsage& carrier, Worker& worker)
      : intake_(intake),
        consent_(consent),
        finalizer_(finalizer),
        carrier_(carrier),
        worker_(worker) {}

  // Queues the request's message with the route's source (the request may
  // name its own) and bypass flag; 202 with the message record.
  void handleQueueMessage(const HttpRequest& r, HttpResponse& w, const std::string& source,
                          bool bypass);
  void handleReply(const HttpRequest& r, HttpResponse& w);
  void handleValidateMessage(const HttpRequest& r, HttpResponse& w);
  void handleTestSms(const HttpRequest& r, HttpResponse& w);

 private:
  Intake& intake_;
  ConsentStore& consent_;
  ConsentFinalizer& finalizer_;
  CarrierUsage& carrier_;
  Worker& worker_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_
