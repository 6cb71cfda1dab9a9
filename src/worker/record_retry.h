// RecordRetry: writes a send's result until the database takes it. Once
// Twilio has answered, the result is the only record of what happened: the
// worker keeps it and tries again, with a growing pause, rather than drop it
// and move on. Only a stop ends the trying early, after a grace period.
//
// Owns: the stop deadline. Thread-safe: stopWithin and resume may be called
// from any thread while a write is retried.
#ifndef LARK_WIRE_WORKER_RECORD_RETRY_H_
#define LARK_WIRE_WORKER_RECORD_RETRY_H_

#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/errors.h"
#include "core/mutex.h"

namespace lw {

class RecordRetry {
 public:
  // Pauses start at `firstPause` and double up to `maxPause`.
  explicit RecordRetry(absl::Duration firstPause = absl::Milliseconds(50),
                       absl::Duration maxPause = absl::Seconds(5))
      : firstPause_(firstPause), maxPause_(maxPause) {}
  RecordRetry(const RecordRetry&) = delete;
  RecordRetry& operator=(const RecordRetry&) = delete;

  // Runs `write` until it succeeds, and returns OK; or returns its last
  // error when a stop's grace has run out first.
  Status untilCommitted(const std::function<Status()>& write);

  // Lets writes under way go on trying for `grace` more, then give up; a
  // pause in between is cut short when the grace ends.
  void stopWithin(absl::Duration grace);
  // Back to trying without end, for a worker started again.
  void resume();

 private:
  const absl::Duration firstPause_;
  const absl::Duration maxPause_;
  Mutex mu_;
  CondVar changed_;
  absl::Time giveUpAt_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_RECORD_RETRY_H_
