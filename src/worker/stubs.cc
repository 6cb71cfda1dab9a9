/*
 * Answers App's worker calls with fixed values and sends nothing. What does take effect is the
 * status record, which setWorker writes and workerStatus reads under workerMu, and the
 * notification in wake.
 */
#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

void App::startWorker() { startedAt = absl::Now(); setWorker("idle", true, false, ""); }
void App::stopWorker() {}
void App::wake() { wakeCh.notify(); }
void App::requeueStaleProcessing() {}
bool App::processQueueOnce() { return false; }
// An empty queue is told as a NotFound status, not as an empty item.
StatusOr<QueueItem> App::claimQueueItem() { return absl::NotFoundError("no rows"); }
std::string App::retrySafetyFailure(const QueueItem&) { return ""; }
// The four fields change under one exclusive lock, so workerStatus cannot return a new state
// beside an old queue ID.
void App::setWorker(const std::string& state, bool running, bool processing, const std::string& queueID) {
  std::unique_lock lock(workerMu);
  worker.State = state; worker.Running = running; worker.Processing = processing; worker.CurrentQueueID = queueID;
}
WorkerStatus App::workerStatus() { std::shared_lock lock(workerMu); return worker; }
void App::waitForRateLimit(int64_t) {}
// An empty reason means the item may go.
RetrySafetyResult App::retrySafety(const QueueItem&) { return {}; }
absl::Duration App::retryDelay(int64_t) { return absl::Minutes(1); }
void App::failQueueItem(const QueueItem&, const std::string&, const std::string&, const std::string&, bool) {}
void App::failQueueItemTerminal(const QueueItem&, const std::string&, const std::string&, const std::string&, bool) {}
void App::stickQueueItem(const QueueItem&, const std::string&, const std::string&, const std::string&, bool) {}
void App::markManualOptOutFromTwilioError(const QueueItem&, const std::string&, const std::string&) {}
}  // namespace lw
