// CondVar: a std::condition_variable that waits with a sync::UniqueLock, so
// that the guarded state it waits for stays checked by the analysis.
//
//   sync::UniqueLock lock(mu_);
//   cv_.Wait(lock, [&]() NY_REQUIRES(mu_) { return !queue_.empty(); });
//   ...
//   { sync::MutexLock lock(mu_); queue_.push_back(x); }
//   cv_.NotifyOne();
//
// Every wait is entered and left with the lock held; the timed waits say
// whether the predicate held (or, without one, whether the wait was woken
// before the time ran out).
//
// Thread safety: as std::condition_variable; any thread may notify.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/sync/mutex.h"

namespace nyrda::sync {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <typename Pred>
  void Wait(UniqueLock& lock, Pred pred) {
    cv_.wait(lock.lock_, std::move(pred));
  }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& when) {
    return cv_.wait_until(lock.lock_, when);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& when,
                 Pred pred) {
    return cv_.wait_until(lock.lock_, when, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lock.lock_, d, std::move(pred));
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace nyrda::sync
