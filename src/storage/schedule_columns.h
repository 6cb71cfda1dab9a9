// Columns of sms_queue for sending later, expiring and jumping the queue,
// added by a start-up step outside the versioned schema:
//
//  - send_at: the earliest moment the message may be posted (NULL: at
//    once). Intake sets next_attempt_at to it, and the claim also checks it.
//  - expire_at: the moment after which the message is never posted (NULL:
//    never expires). A claimed item past it ends "expired".
//  - priority: 'high' or 'normal'. The enum sorts 'high' first, so the
//    claim takes due high items before due normal ones.
//
// Also the status "expired" in sms_queue.status, and the index the claim
// reads in its order: (status, priority, next_attempt_at, created_at), with
// the primary key InnoDB appends.
#ifndef LARK_WIRE_STORAGE_SCHEDULE_COLUMNS_H_
#define LARK_WIRE_STORAGE_SCHEDULE_COLUMNS_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// The claim's index; the plan tests name it.
inline constexpr char kClaimOrderIndex[] = "idx_sms_queue_claim_order";

// Adds what is missing; safe at every start.
Status ensureScheduleColumns(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_SCHEDULE_COLUMNS_H_
