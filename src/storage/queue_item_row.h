// Reading a QueueItem out of a result row.
#ifndef LARK_WIRE_STORAGE_QUEUE_ITEM_ROW_H_
#define LARK_WIRE_STORAGE_QUEUE_ITEM_ROW_H_

#include "storage/db.h"
#include "storage/queue_item.h"

namespace lw {

// Fills every field from the columns of the same names (phone_to, phone_from,
// ...); NULL texts read as empty. consent_finalize_status is optional: loaders
// that do not select it leave ConsentFinalize empty.
QueueItem queueItemFromRow(const SqlRow& row);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_ITEM_ROW_H_
