/*
 * Checks that waiters on both kinds of condition variable block until a flag guarded by one mutex
 * is set, and come back holding the lock. Two threads wait on a shared gate, the test thread opens
 * it, and a short timed wait before and after sees both outcomes.
 */
#include "platform/sync/cond_var.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

namespace nyrda::sync {
namespace {

// A gate that opens once; waiters wait on a CondVar, or on a
// std::condition_variable_any with the same lock type.
class Gate {
 public:
  void Open() NY_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    // Each waiter sleeps on its own condition variable, so both need a notification.
    cv_.NotifyAll();
    any_.notify_all();
  }
  void Wait() NY_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() NY_REQUIRES(mu_) { return open_; });
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(open_);
  }
  void WaitAny() NY_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    any_.wait(lock, [&]() NY_REQUIRES(mu_) { return open_; });
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(open_);
  }
  bool WaitBriefly() NY_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::milliseconds(1),
                       [&]() NY_REQUIRES(mu_) { return open_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::condition_variable_any any_;
  bool open_ NY_GUARDED_BY(mu_) = false;
};

TEST(CondVar, WaitsUntilNotified) {
  Gate g;
  EXPECT_FALSE(g.WaitBriefly());
  std::jthread waiter([&] { g.Wait(); });
  std::jthread other([&] { g.WaitAny(); });
  // Only makes it likely that both threads are already waiting; a late one finds open_ true and
  // returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g.Open();
  waiter.join();
  other.join();
  EXPECT_TRUE(g.WaitBriefly());
}

}  // namespace
}  // namespace nyrda::sync
