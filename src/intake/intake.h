// Intake: accepting an outbound message. A request to send becomes one
// message row and one queue row, after the content policy, consent and
// T-Mobile cap checks; refusals of the content policy leave a validation
// event (sms_validation_events).
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_INTAKE_INTAKE_H_
#define LARK_WIRE_INTAKE_INTAKE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/clickhouse_mirror.h"
#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "consent/consent_store.h"
#include "core/errors.h"
#include "core/json.h"
#include "storage/db.h"
#include "storage/queue_store.h"

namespace lw {

// Twilio's own limit on a message body, in characters (Unicode code points,
// as character_count counts them).
inline constexpr size_t kMaxBodyCharacters = 1600;

// OK for a body of at most kMaxBodyCharacters; otherwise kInvalidInput
// "message body must be at most 1600 characters".
Status checkBodyLength(std::string_view body);

// The recipient's consent as the caller has just read it. The send routes
// check consent before they call queueOutbound, and hand over what they read
// so that it is not read a second time.
struct RecipientConsent {
  ConsentEligibility eligibility;
  // Whether another unfinished item carries a deferred opt-out for the
  // number; only looked at without bypass.
  bool pendingOptOut = false;
};

// One message to queue.
struct OutboundRequest {
  std::string to;    // E.164
  std::string from;  // "" for the configured sender
  std::string body;
  std::string source;
  bool bypassOptIn = false;  // verification and confirmation texts
  int64_t maxAttempts = 0;   // below 1: the configured maximum
  Json metadata;             // a JSON object, or null
  // When set, the consent checks use it instead of reading the database.
  std::optional<RecipientConsent> consentRead;
  // When set, runs inside the transaction that stores the message, with the
  // answer about to be returned; an error stores nothing and is returned.
  std::function<Status(Conn&, const Json& queued)> alsoInTx;
};

class Intake {
 public:
  // `defaultMaxAttempts` is the configured maximum of attempts.
  Intake(int64_t defaultMaxAttempts, Pool& db, QueueStore& queue, ConsentStore& consent,
         ConsentFinalizer& finalizer, CarrierUsage& carrier, ClickHouseMirror& mirror)
      : defaultMaxAttempts_(defaultMaxAttempts),
        db_(db),
        queue_(queue),
        consent_(consent),
        finalizer_(finalizer),
        carrier_(carrier),
        mirror_(mirror) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Queues the message and answers its record (12 keys, status "queued").
  // Refusals, in this order: a body over kMaxBodyCharacters (kInvalidInput);
  // a consent_finalize_status other than "in", "out" or "none"
  // (kInvalidInput); a value too long for its column or max_attempts beyond
  // its column's range (kInvalidInput); the content policy (kInvalidContent);
  // the manual lock, even with bypass (kManualSmsOptOut); without bypass a
  // number that may not be sent to (kNotOptedIn) or with a pending opt-out
  // (kPendingOptOut); the T-Mobile cap (kTMobileCapExceeded). The number's
  // last known carrier is looked up only when the metadata names none.
  StatusOr<Json> queueOutbound(const OutboundRequest& request);

 private:
  // The consent refusals, in their order, from `request.consentRead` or
  // from the database.
  Status checkConsent(const OutboundRequest& request);
  void logValidationFailure(const OutboundRequest& request, const std::string& reason,
                            const std::string& failureType, const std::string& category,
                            const std::string& app, const std::string& user);

  const int64_t defaultMaxAttempts_;
  Pool& db_;
  QueueStore& queue_;
  ConsentStore& consent_;
  ConsentFinalizer& finalizer_;
  CarrierUsage& carrier_;
  ClickHouseMirror& mirror_;
};

}  // namespace lw

#endif  // LARK_WIRE_INTAKE_INTAKE_H_
