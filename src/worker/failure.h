// Decisions around one failed or refused send attempt.
#ifndef LARK_WIRE_WORKER_FAILURE_H_
#define LARK_WIRE_WORKER_FAILURE_H_

#include "storage/queue_item.h"

namespace lw {

// Items whose source, trimmed and lower-cased, contains "verification":
// they are failed at once instead of being retried or parked.
bool isNonRetryableQueueItem(const QueueItem& item);

}  // namespace lw

#endif  // LARK_WIRE_WORKER_FAILURE_H_
