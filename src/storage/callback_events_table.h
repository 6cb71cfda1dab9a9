// The outbox of events for calling applications, kept outside the
// versioned schema and made by a start-up step:
//
//  - sms_callback_events: one row per event, inserted in the transaction
//    of the change that causes it. `seq` orders the events of one message;
//    `id` is the event's public id (the webhook-id receivers drop repeats
//    by); `payload` is the body exactly as signed and posted, the same on
//    every attempt. A row is "pending" until a 2xx ("delivered") or until
//    its retries run out ("dead", `retries_since` plus the retry period,
//    which a replay starts again); a claimed row is pending with its next
//    attempt pushed past the claim's lease, so a dispatcher that dies
//    mid-post leaves it due again once the lease has run out.
//  - sms_messages.callback_url: the URL a send request named, NULL for none.
#ifndef LARK_WIRE_STORAGE_CALLBACK_EVENTS_TABLE_H_
#define LARK_WIRE_STORAGE_CALLBACK_EVENTS_TABLE_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Creates what is missing; safe at every start.
Status ensureCallbackEvents(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_CALLBACK_EVENTS_TABLE_H_
