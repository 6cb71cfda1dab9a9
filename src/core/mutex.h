// Locks the compiler can check. A std::mutex wrapped so that clang's
// -Wthread-safety understands ABSL_GUARDED_BY and friends on it.
//
// Why not absl::Mutex: the system's Abseil is built without the race
// detector's annotations, so ThreadSanitizer cannot see its hand-offs and
// reports races that are not there. std::mutex goes through pthreads, which
// the detector understands.
#ifndef LARK_WIRE_CORE_MUTEX_H_
#define LARK_WIRE_CORE_MUTEX_H_

#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace lw {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable used with a held Mutex. Waits may wake spuriously;
// callers loop on their condition.
class CondVar {
 public:
  void wait(Mutex* mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // True when the deadline passed.
  bool waitWithDeadline(Mutex* mu, absl::Time deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const absl::Duration left = deadline - absl::Now();
    bool timedOut = left <= absl::ZeroDuration();
    if (!timedOut) {
      timedOut = cv_.wait_for(lock, absl::ToChronoNanoseconds(left)) == std::cv_status::timeout;
    }
    lock.release();
    return timedOut;
  }

  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A one-shot event: notified once, waited for by any number of threads.
class Notification {
 public:
  void notify() {
    MutexLock lock(&mu_);
    notified_ = true;
    cv_.signalAll();
  }

  // True when notified before the timeout.
  bool waitFor(absl::Duration timeout) {
    const absl::Time deadline = absl::Now() + timeout;
    MutexLock lock(&mu_);
    while (!notified_ && !cv_.waitWithDeadline(&mu_, deadline)) {
    }
    return notified_;
  }

  bool notified() {
    MutexLock lock(&mu_);
    return notified_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool notified_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_MUTEX_H_
