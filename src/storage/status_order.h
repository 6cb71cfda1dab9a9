// The order an outbound message's status moves in, for its queue row and
// its message row alike. A delivery callback may only move a row to a later
// step; a repeat, a step back or a word outside the order changes nothing
// (the callback is still kept as a delivery event).
//
//   0  queued, pending_retry        waiting for the worker
//   1  sending, processing          the worker holds it
//   2  sent, accepted, scheduled    Twilio has it (its "queued" and
//                                   "sending" callbacks mean this step too)
//   3  delivered, undelivered,      how it ended; none of these follows
//      failed, stuck, blocked,      another through a callback
//      expired                      (never posted: no callback comes)
//   4  canceled, deleted            an operator closed it; final
//
// Operators step items back on purpose (retry and mark pending retry move
// "stuck" or "failed" to "pending_retry" and clear the Twilio SID, so no
// callback of the old attempt can touch the new one).
#ifndef LARK_WIRE_STORAGE_STATUS_ORDER_H_
#define LARK_WIRE_STORAGE_STATUS_ORDER_H_

#include <string_view>

#include "storage/queue_item.h"

namespace lw {

inline constexpr int kUnrankedStatus = -1;

// The step of `status` (trimmed, any case) in the order above, or
// kUnrankedStatus for a word outside it.
int statusRank(std::string_view status);

// Whether a row at `current` may move to `next`: `next` is in the order and
// comes later. A row whose word is outside the order (an old free-text
// message status) may move to any step.
bool movesForward(std::string_view current, std::string_view next);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_STATUS_ORDER_H_
