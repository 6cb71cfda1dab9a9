// A wake-up signal with room for one pending nudge: notify never blocks, and
// nudges given while one is pending collapse into it.
#ifndef LARK_WIRE_CORE_SIGNAL_H_
#define LARK_WIRE_CORE_SIGNAL_H_

#include <chrono>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace lw {

class Signal {
 public:
  void notify() {
    MutexLock lock(&mu_);
    pending_ = true;
    cv_.signal();
  }

  // Waits until a nudge is pending or `timeout` passes; consumes the nudge.
  // True when a nudge was consumed.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    const absl::Time deadline = absl::Now() + absl::FromChrono(timeout);
    MutexLock lock(&mu_);
    while (!pending_ && !cv_.waitWithDeadline(&mu_, deadline)) {
    }
    return consume();
  }

  // Consumes a pending nudge without waiting.
  bool poll() {
    MutexLock lock(&mu_);
    return consume();
  }

 private:
  bool consume() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    bool had = pending_;
    pending_ = false;
    return had;
  }

  Mutex mu_;
  CondVar cv_;
  bool pending_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_SIGNAL_H_
