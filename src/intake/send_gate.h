// SendGate: the one decision whether a message may go to its number, made
// the same way at intake, before every post and for an operator's retry.
//
// The checks, in this order (the first that fails is the answer):
//   1. the manual opt-out lock (a STOP by SMS, Twilio's 21610): refused even
//      for confirmation and verification texts;
//   2. consent: the number must be opted in, unless the message bypasses
//      opt-in (confirmation and verification texts);
//   3. a pending opt-out: another unfinished item waits to write "out" for
//      the number (not looked at with bypass);
//   4. the content policy;
//   5. the T-Mobile daily segment cap, for a known T-Mobile number: at
//      intake and for an operator's retry a check against the day's usage
//      and the segments held in flight; before a post the send's own
//      segments are held (CarrierUsage::holdForSend).
// A database read that fails refuses (kLookupFailed): nothing is sent on a
// guess.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_INTAKE_SEND_GATE_H_
#define LARK_WIRE_INTAKE_SEND_GATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/time/time.h"

#include "carrier/carrier_usage.h"
#include "consent/consent_record.h"
#include "consent/consent_store.h"
#include "core/errors.h"
#include "intake/analysis.h"
#include "storage/db.h"
#include "storage/queue_item.h"
#include "storage/queue_store.h"

namespace lw {

enum class Refusal {
  kNone,
  kManualOptOut,
  kNotOptedIn,
  kPendingOptOut,
  kInvalidContent,
  kCapExceeded,
  kLookupFailed,     // a read the decision needs failed
  kAttemptMovedOn,   // before a post: the attempt's row is no longer this attempt
  kExpired,          // before a post: the item's expire_at has come
};

// A message as the gate looks at it.
struct SendCandidate {
  std::string queueId;    // "" before it is queued
  std::string messageId;  // for the cap's usage event; may be ""
  std::string to;
  std::string body;
  bool bypassOptIn = false;
  int64_t segments = 1;
  std::string carrier;
  std::string carrierUsageKind;  // "" derives it from `carrier`
  // A scheduled send counts against the cap of its send day.
  std::optional<absl::Time> sendAt;
};

SendCandidate candidateOf(const QueueItem& item);

// The answer, with what the caller needs to say why.
struct GateVerdict {
  Refusal refusal = Refusal::kNone;
  ConsentEligibility eligibility;          // as read (when it was read)
  std::optional<absl::Time> consentLastChange;
  std::optional<ValidationError> invalid;  // with kInvalidContent
  Status lookupError;                      // with kLookupFailed
  bool allowed() const { return refusal == Refusal::kNone; }
};

// The refusal as an error of its kind with the system's text (one table).
Status refusalError(const GateVerdict& v);
// The short code operators see as `skip_reason` ("manual_sms_opt_out",
// "not_opted_in", "pending_opt_out", "invalid_content", "cap_limit",
// "failed_to_update", "moved_on", "expired").
std::string refusalCode(const GateVerdict& v);

// What the gate reads for many messages at once, inside one transaction,
// so that each is then decided without a read of its own: each number's
// consent (with the shared lock readForSend takes) and the numbers with a
// pending opt-out. The cap's answers are kept as they are first read.
struct GateReads {
  absl::flat_hash_map<std::string, ConsentRead> consent;
  absl::flat_hash_set<std::string> pendingOptOut;
  absl::flat_hash_map<std::string, bool> capExceeded;  // by send day and segments
};

class SendGate {
 public:
  SendGate(Pool& db, ConsentStore& consent, QueueStore& queue, CarrierUsage& carrier)
      : db_(db), consent_(consent), queue_(queue), carrier_(carrier) {}
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  // Checks 1 to 5 inside the caller's transaction `c`, consent read with a
  // shared lock held until it ends (intake decides and inserts in one
  // transaction). The cap is checked, nothing held.
  GateVerdict decideIn(Conn& c, const SendCandidate& s);
  // For many messages in `c`: readManyIn reads for all their numbers, then
  // decideWithIn decides each, with the same checks in the same order as
  // decideIn. A message queued with a deferred opt-out must be added to
  // `reads.pendingOptOut`, as decideIn would find it for the next one.
  StatusOr<GateReads> readManyIn(Conn& c, std::vector<std::string> phones);
  GateVerdict decideWithIn(Conn& c, GateReads& reads, const SendCandidate& s);
  // The same in a transaction of its own (an operator's retry).
  GateVerdict decide(const SendCandidate& s);
  // Right before the claimed attempt `item` is posted: first whether its
  // expire_at has come (kExpired: it must never be posted), then checks 1
  // to 4, then holds its segments against the cap (set on `item.capHold`).
  // Asked again after a wait, the hold it has is kept.
  GateVerdict decideForPost(QueueItem& item);

  // After a kCapExceeded refusal: the "cap_blocked" usage event.
  void noteCapRefusal(const SendCandidate& s);

 private:
  enum class CapUse { kCheck, kSkip };
  GateVerdict decideOn(Conn& c, const SendCandidate& s, CapUse cap);
  // The checks in their order, given the number's consent; the other two
  // reads are asked for only when a check needs them.
  static GateVerdict judge(const SendCandidate& s, const ConsentRead& read,
                           absl::FunctionRef<StatusOr<bool>()> pendingOptOut,
                           absl::FunctionRef<StatusOr<bool>()> capExceeded);

  Pool& db_;
  ConsentStore& consent_;
  QueueStore& queue_;
  CarrierUsage& carrier_;
};

}  // namespace lw

#endif  // LARK_WIRE_INTAKE_SEND_GATE_H_
