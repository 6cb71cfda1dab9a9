// Columns of sms_queue that the service keeps outside the versioned schema
// (peers that read the version still see the one they know), added by a
// start-up step:
//
//  - claim_token: a fresh random token written by every claim. Each write
//    that settles an attempt (recorded, failed, given back, reconciled,
//    requeued as stale) names the token of its claim, so a writer whose
//    attempt has been taken over changes nothing.
//  - cap_reserved_day, cap_reserved_segments: the T-Mobile segments a send
//    holds against a Pacific day's cap from its pre-send check until its
//    outcome is known. The send's record turns them into "sent" usage in
//    the same transaction; a definite failure releases them.
//  - consent_basis_read, consent_basis_at: for an item that carries a
//    deferred consent change, the number's last consent change as read in
//    the transaction that queued it (NULL: the number had no consent row).
//    Finalization applies the change only when nothing was written since.
//
// Also the indexes the claim and the cap read through.
#ifndef LARK_WIRE_STORAGE_QUEUE_COLUMNS_H_
#define LARK_WIRE_STORAGE_QUEUE_COLUMNS_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Adds the columns and indexes when missing; safe at every start.
Status ensureQueueColumns(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_COLUMNS_H_
