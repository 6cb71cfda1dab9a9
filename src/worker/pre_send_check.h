// PreSendCheck: whether a claimed (or operator-retried) item may still be
// sent. An item Twilio refused for good (a retry-blocking error) may not;
// otherwise the send gate decides (intake/send_gate.h: the lock, consent, a
// pending opt-out, the content policy and the T-Mobile cap, in that order).
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_WORKER_PRE_SEND_CHECK_H_
#define LARK_WIRE_WORKER_PRE_SEND_CHECK_H_

#include <string>

#include "intake/send_gate.h"
#include "storage/queue_item.h"

namespace lw {

// The answer of the check: an empty reason means the item may go; else the
// reason (the error text) and a refusal code such as "not_opted_in",
// "pending_opt_out", "invalid_content", "cap_limit", "hard_twilio_error",
// "failed_to_update" (a read failed) or "moved_on" (before a post: the
// attempt was taken over).
// The code of a check whose read found no database (ErrorKind::kUnavailable):
// no refusal, the item goes back to the queue.
inline constexpr char kDatabaseUnavailableCode[] = "database_unavailable";

struct RetrySafetyResult {
  std::string reason;
  std::string code;
};

class PreSendCheck {
 public:
  explicit PreSendCheck(SendGate& gate) : gate_(gate) {}
  PreSendCheck(const PreSendCheck&) = delete;
  PreSendCheck& operator=(const PreSendCheck&) = delete;

  // For an operator's retry: the cap is checked, nothing held. A refusal
  // for the cap records a "cap_blocked" usage event.
  RetrySafetyResult check(const QueueItem& item);
  // Right before the claimed attempt `item` is posted: as check(), but the
  // send's segments are held against the cap (on `item.capHold`) until its
  // outcome is recorded.
  RetrySafetyResult checkBeforePost(QueueItem& item);

 private:
  RetrySafetyResult answer(const QueueItem& item, const GateVerdict& verdict);

  SendGate& gate_;
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_PRE_SEND_CHECK_H_
