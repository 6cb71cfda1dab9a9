// The statement behind QueueStore::appsWithDueItems, for the index tests
// that check its plan.
#ifndef LARK_WIRE_STORAGE_QUEUE_FAIR_CLAIM_H_
#define LARK_WIRE_STORAGE_QUEUE_FAIR_CLAIM_H_

#include <string>

namespace lw {

// Each application (and "" for the administrator's messages) with an item
// due now, and whether a high-priority one is among them: four one-entry
// index probes per application, however long the backlog.
const std::string& appsWithDueItemsSql();

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_FAIR_CLAIM_H_
