// The request id a queued message keeps: sms_queue.request_id, outside the
// versioned schema, added by a start-up step. The worker's log lines about
// the message carry it, so one request can be followed from its answer to
// its sends.
#ifndef LARK_WIRE_STORAGE_REQUEST_IDS_H_
#define LARK_WIRE_STORAGE_REQUEST_IDS_H_

#include <string_view>

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Adds the column when missing; safe at every start.
Status ensureRequestIdColumn(Pool& db);

// Writes `requestId` onto the queue row `queueId` inside the caller's
// transaction; nothing when the id is empty.
Status storeRequestId(Conn& c, std::string_view queueId, std::string_view requestId);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_REQUEST_IDS_H_
