/*
 * Builds JSON objects whose key order is part of the result: workerStatusRecord keeps the order of
 * its assignments, sortedObject the order of a std::map.
 */
#include "ops/worker_record.h"

namespace lw {

OrderedJson workerStatusRecord(const WorkerStatus& s, const WorkerLeaseStatus& lease) {
  OrderedJson out = OrderedJson::object();
  out["state"] = s.state;
  out["running"] = s.running;
  out["processing"] = s.processing;
  out["current_queue_id"] = s.currentQueueId;
  out["queued_count"] = s.queuedCount;
  out["processing_count"] = s.processingCount;
  out["failed_count"] = s.failedCount;
  out["queue_depth"] = s.queueDepth;
  out["stuck_count"] = s.stuckCount;
  out["pending_retry_count"] = s.pendingRetryCount;
  // An unset time leaves its key out altogether, so readers must test for the key, not for null.
  if (s.lastActivityAt) out["last_activity_at"] = formatTime(*s.lastActivityAt);
  if (s.startedAt) out["started_at"] = formatTime(*s.startedAt);
  out["instance_id"] = lease.instanceId;
  out["worker_enabled"] = lease.enabled;
  out["lease_held"] = lease.held;
  out["lease_holder"] = lease.holder;
  return out;
}

// Taken by value so that the members can be moved out.
OrderedJson sortedObject(std::map<std::string, OrderedJson> members) {
  OrderedJson out = OrderedJson::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace lw
