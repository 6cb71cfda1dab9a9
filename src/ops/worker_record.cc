#include "ops/worker_record.h"

namespace lw {

OrderedJson workerStatusRecord(const WorkerStatus& s) {
  OrderedJson out = OrderedJson::object();
  out["state"] = s.State;
  out["running"] = s.Running;
  out["processing"] = s.Processing;
  out["current_queue_id"] = s.CurrentQueueID;
  out["queued_count"] = s.QueuedCount;
  out["processing_count"] = s.ProcessingCount;
  out["failed_count"] = s.FailedCount;
  out["queue_depth"] = s.QueueDepth;
  out["stuck_count"] = s.StuckCount;
  out["pending_retry_count"] = s.PendingRetryCount;
  if (s.LastActivityAt) out["last_activity_at"] = formatTime(*s.LastActivityAt);
  if (s.StartedAt) out["started_at"] = formatTime(*s.StartedAt);
  return out;
}

OrderedJson sortedObject(std::map<std::string, OrderedJson> members) {
  OrderedJson out = OrderedJson::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace lw
