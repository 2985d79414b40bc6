#include "platform/sync/mutex.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nyrda::sync {
namespace {

class Counter {
 public:
  void Add() NY_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    n_++;
  }
  int Get() NY_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  int n_ NY_GUARDED_BY(mu_) = 0;
};

TEST(Mutex, GuardsAcrossThreads) {
  Counter c;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; i++) c.Add();
      });
  }
  EXPECT_EQ(c.Get(), 4000);
}

TEST(Mutex, TryLock) {
  Mutex mu;
  ASSERT_TRUE(mu.TryLock());
  std::jthread([&] { EXPECT_FALSE(mu.try_lock()); }).join();
  mu.Unlock();
  {
    std::scoped_lock lock(mu);  // the standard names work
  }
  ASSERT_TRUE(mu.TryLock());
  mu.Unlock();
}

class Gate {
 public:
  void Open() NY_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() NY_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() NY_REQUIRES(mu_) { return open_; });
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(open_);
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool open_ NY_GUARDED_BY(mu_) = false;
};

TEST(UniqueLock, WaitsOnConditionVariableAny) {
  Gate g;
  std::jthread waiter([&] { g.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g.Open();
  waiter.join();
}

TEST(UniqueLock, UnlockAndRelock) {
  Mutex mu;
  UniqueLock lock(mu);
  lock.Unlock();
  EXPECT_FALSE(lock.OwnsLock());
  ASSERT_TRUE(mu.TryLock());  // really released
  mu.Unlock();
  lock.Lock();
  EXPECT_TRUE(lock.OwnsLock());
}

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock a(mu);
    ReaderLock b(mu);  // two readers at once
  }
  int v = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 500; i++) {
          WriterLock w(mu);
          v++;
        }
      });
  }
  EXPECT_EQ(v, 2000);
}

}  // namespace
}  // namespace nyrda::sync
