// The internal endpoints that hand outbound messages to the queue: send and
// its sister routes, reply, validate and test.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_
#define LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_

#include <functional>
#include <optional>
#include <string>

#include "auth/app_rate_limiter.h"
#include "carrier/carrier_usage.h"
#include "core/http.h"
#include "intake/intake.h"
#include "storage/idempotency_keys.h"
#include "worker/worker.h"

namespace lw {

// The answers to a reused or still-running Idempotency-Key, the same for a
// single send and for each item of a batch.
inline constexpr char kKeyReused[] =
    "Idempotency-Key was already used with a different request; use a new key for a new "
    "request";
inline constexpr char kKeyInFlight[] =
    "a request with this Idempotency-Key is still being processed; retry later";

// The answer to a refusal of Intake::queueOutbound; 500 (without the
// error's text) for anything that is not the caller's doing.
void writeQueueError(HttpResponse& w, const Status& error);

// What an Idempotency-Key's fingerprint covers besides method and path: the
// body, and for an application's key its id, so one application's key can
// never replay another's answer (it gets the mismatch answer instead).
std::string fingerprintBody(const Caller& caller, const std::string& body);

class IntakeHandlers {
 public:
  // `rates` holds the applications' messages-per-second buckets.
  IntakeHandlers(Intake& intake, CarrierUsage& carrier, IdempotencyKeys& keys, Worker& worker,
                 AppRateLimiter& rates, int64_t batchMaxMessages = 1000)
      : intake_(intake),
        carrier_(carrier),
        keys_(keys),
        worker_(worker),
        rates_(rates),
        batchMaxMessages_(batchMaxMessages) {}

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
  // POST /messages/batch (handlers/batch_intake_handler.cc): {"messages":
  // [...]}, each item what the send route takes plus an optional
  // "idempotency_key"; at most `batchMaxMessages` items (413 beyond). One
  // answer, 200, with a result per item in order: the send route's answer
  // for it (202 with its message, or its refusal with the same status and
  // text) with "index" and "status". Items are independent: one refused
  // item refuses no other. An item's key works as the header does for a
  // single send, for that item alone.
  void handleBatch(const HttpRequest& r, HttpResponse& w);

 private:
  using Serve = std::function<void(const IdempotencyClaim* claim, HttpResponse& w)>;
  // Runs `serve` under the request's Idempotency-Key, if it has one.
  void serveIdempotent(const HttpRequest& r, HttpResponse& w, const Serve& serve);
  void queueMessage(const HttpRequest& r, HttpResponse& w, const std::string& source,
                    bool bypass, const IdempotencyClaim* claim);
  // A batch item's reserved key: its claim, or nullopt with the item's
  // answer in `*answered` (a failed reservation, a replay, a mismatch, one
  // in flight).
  std::optional<IdempotencyClaim> claimOrAnswer(
      const StatusOr<IdempotencyKeys::Reservation>& reserved, size_t index,
      std::optional<Json>* answered);
  // Keeps (or gives up) the key of an item answered without a message.
  void keepItemAnswer(const IdempotencyClaim& claim, const HttpResponse& answer);
  // The request's message; nullopt with the refusal written to `w`.
  std::optional<OutboundRequest> readOutbound(const HttpRequest& r, HttpResponse& w,
                                              const std::string& source, bool bypass);
  void testSms(const HttpRequest& r, HttpResponse& w, const IdempotencyClaim* claim);

  Intake& intake_;
  CarrierUsage& carrier_;
  IdempotencyKeys& keys_;
  Worker& worker_;
  AppRateLimiter& rates_;
  const int64_t batchMaxMessages_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_INTAKE_HANDLERS_H_
