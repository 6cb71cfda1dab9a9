// The worker's status as the queue listing and the reports serve it: a
// record whose keys keep the field order, the two times left out when unset.
#ifndef LARK_WIRE_OPS_WORKER_RECORD_H_
#define LARK_WIRE_OPS_WORKER_RECORD_H_

#include <map>
#include <string>

#include "core/json.h"
#include "worker/worker.h"
#include "worker/worker_lease.h"

namespace lw {

// The worker lease's part follows the worker's own keys: this instance's
// id, whether it holds the lease (and so runs the worker), and the live
// holder ("" when none).
OrderedJson workerStatusRecord(const WorkerStatus& s, const WorkerLeaseStatus& lease);

// An object with the keys in ascending order, for answers that mix
// dictionaries with records that keep their own key order.
OrderedJson sortedObject(std::map<std::string, OrderedJson> members);

}  // namespace lw

#endif  // LARK_WIRE_OPS_WORKER_RECORD_H_
