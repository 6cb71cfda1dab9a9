// Inbound: a message someone sent to the service's number. It is stored as
// an inbound sms_messages row, and an opt-out or opt-in keyword (or
// Twilio's own opt-out classification) changes the sender's consent.
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_TWILIO_INBOUND_H_
#define LARK_WIRE_TWILIO_INBOUND_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/clickhouse_mirror.h"
#include "consent/consent_store.h"
#include "core/errors.h"
#include "core/service_metrics.h"
#include "storage/db.h"
#include "storage/event_outbox.h"

namespace lw {

// The size of sms_messages.twilio_message_sid, which holds inbound and
// outbound SIDs alike; Twilio's own are 34 characters.
inline constexpr size_t kMaxMessageSidChars = 64;
// The size of sms_consent_numbers.last_keyword; a longer keyword is cut.
inline constexpr size_t kMaxLastKeywordChars = 128;

struct InboundMessage {
  std::string from;  // E.164
  std::string to;    // E.164, or "" when it did not normalise
  std::string body;  // trimmed
  std::string sid;   // at most kMaxMessageSidChars
  std::string optOutType;  // Twilio's OptOutType, as received
  std::string rawPayload;  // the webhook's form as JSON
};

// The consent action of Twilio's OptOutType: "opt_out", "opt_in", "help" or "".
std::string normalizeOptOutType(std::string_view value);
// The consent action of a whole message body, upper-cased and trimmed
// ("STOP please" is no keyword at all).
std::string keywordConsentAction(std::string_view keyword);

class Inbound {
 public:
  // Counts messages by the consent action they carry into `metrics`.
  // Each stored message writes its reply event through `events` in the
  // same transaction.
  Inbound(Pool& db, ConsentStore& consent, ClickHouseMirror& mirror, ServiceMetrics& metrics,
          const EventOutbox& events = EventOutbox::off())
      : db_(db),
        consent_(consent),
        mirror_(mirror),
        keywords_(metrics.inboundKeywords),
        events_(events) {}
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  // Stores `m` and applies its consent action in one transaction: both or
  // neither. A MessageSid stored before is not stored or applied again (so
  // a redelivered START cannot undo a later STOP); that is no error. An
  // error means nothing was stored.
  Status receive(const InboundMessage& m);

 private:
  // Writes the message and its consent change; false (and nothing written)
  // when the SID was stored before.
  StatusOr<bool> store(Conn& c, const std::string& id, const InboundMessage& m,
                       const std::optional<ConsentWrite>& change, const std::string& action);
  void mirrorActivity(const std::string& id, const InboundMessage& m, const char* activity,
                      std::string_view status);

  Pool& db_;
  ConsentStore& consent_;
  ClickHouseMirror& mirror_;
  CounterFamily& keywords_;  // {action}
  const EventOutbox& events_;
};

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_INBOUND_H_
