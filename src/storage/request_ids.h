// The request id a queued message keeps: sms_queue.request_id, outside the
// versioned schema, added by a start-up step. QueueStore writes it with the
// row, from the request id of the thread that queues it; the worker's log
// lines about the message carry it, so one request can be followed from
// its answer to its sends.
#ifndef LARK_WIRE_STORAGE_REQUEST_IDS_H_
#define LARK_WIRE_STORAGE_REQUEST_IDS_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Adds the column when missing; safe at every start.
Status ensureRequestIdColumn(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_REQUEST_IDS_H_
