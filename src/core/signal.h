// A wake-up signal with room for one pending nudge: notify never blocks, and
// nudges given while one is pending collapse into it.
#ifndef LARK_WIRE_CORE_SIGNAL_H_
#define LARK_WIRE_CORE_SIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lw {

class Signal {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Waits until a nudge is pending or `timeout` passes; consumes the nudge.
  // True when a nudge was consumed.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return pending_; });
    bool had = pending_;
    pending_ = false;
    return had;
  }

  // Consumes a pending nudge without waiting.
  bool poll() {
    std::lock_guard<std::mutex> lock(mu_);
    bool had = pending_;
    pending_ = false;
    return had;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_SIGNAL_H_
