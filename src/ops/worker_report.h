// WorkerReport: this instance's worker as the queue listing and the reports
// show it: the worker's state with live queue counts, and the lease (who
// runs the worker). Handlers ask this one component instead of the worker
// and its lease.
//
// Owns: nothing. Thread-safe: Worker::status and WorkerLease::status are.
#ifndef LARK_WIRE_OPS_WORKER_REPORT_H_
#define LARK_WIRE_OPS_WORKER_REPORT_H_

#include "core/json.h"
#include "ops/worker_record.h"
#include "worker/worker.h"
#include "worker/worker_lease.h"

namespace lw {

class WorkerReport {
 public:
  WorkerReport(Worker& worker, WorkerLease& lease) : worker_(worker), lease_(lease) {}
  WorkerReport(const WorkerReport&) = delete;
  WorkerReport& operator=(const WorkerReport&) = delete;

  // The worker record (workerStatusRecord), read now; a count or holder
  // that cannot be read shows as 0 or "".
  OrderedJson record() { return workerStatusRecord(worker_.status(), lease_.status()); }

 private:
  Worker& worker_;
  WorkerLease& lease_;
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_WORKER_REPORT_H_
