// The internal endpoints that hand outbound messages to the queue: send and
// its sister routes, reply, validate and test.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_
#define LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_

#include <functional>
#include <string>

#include "auth/app_rate_limiter.h"
#include "carrier/carrier_usage.h"
#include "core/http.h"
#include "intake/intake.h"
#include "storage/idempotency_keys.h"
#include "worker/worker.h"

namespace lw {

class IntakeHandlers {
 public:
  // `rates` holds the applications' messages-per-second buckets.
  IntakeHandlers(Intake& intake, CarrierUsage& carrier, IdempotencyKeys& keys, Worker& worker,
                 AppRateLimiter& rates)
      : intake_(intake), carrier_(carrier), keys_(keys), worker_(worker), rates_(rates) {}

  // Queues the request's message with the route's source (the request may
  // name its own) and bypass flag; 202 with the message record.
  //
  // The sending routes (this, reply and test) honour an Idempotency-Key
  // header: a repeat with the same key and request within 24 hours gets the
  // first answer again (status and body) and queues nothing; the same key
  // with another request answers 422; a repeat while the first still runs
  // answers 409. Answers of 500 and above are not kept.
  //
  // With an application's key, requesting_app is the application's name (a
  // body or metadata value that differs answers 400), and its limits
  // apply: over its messages per second 429 with Retry-After, over its
  // messages per Pacific day 429 with the reset time.
  void handleQueueMessage(const HttpRequest& r, HttpResponse& w, const std::string& source,
                          bool bypass);
  void handleReply(const HttpRequest& r, HttpResponse& w);
  void handleValidateMessage(const HttpRequest& r, HttpResponse& w);
  void handleTestSms(const HttpRequest& r, HttpResponse& w);

 private:
  using Serve = std::function<void(const IdempotencyClaim* claim, HttpResponse& w)>;
  // Runs `serve` under the request's Idempotency-Key, if it has one.
  void serveIdempotent(const HttpRequest& r, HttpResponse& w, const Serve& serve);
  void queueMessage(const HttpRequest& r, HttpResponse& w, const std::string& source,
                    bool bypass, const IdempotencyClaim* claim);
  void testSms(const HttpRequest& r, HttpResponse& w, const IdempotencyClaim* claim);

  Intake& intake_;
  CarrierUsage& carrier_;
  IdempotencyKeys& keys_;
  Worker& worker_;
  AppRateLimiter& rates_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_
