/*
 * Exercises the lock types with real threads. Totals raised under a lock show that increments are
 * not lost, and a try from a second thread shows whether a mutex is really held or released.
 */
#include "platform/sync/mutex.h"

#include <chrono>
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
    // Leaving this scope joins the threads, so the total is read after 4 x 1000 additions.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; i++) c.Add();
      });
  }
  EXPECT_EQ(c.Get(), 4000);
}

// Held by another thread: a try fails.
bool TriedElsewhere(Mutex& mu) {
  bool got = false;
  // Needs its own thread: try_lock on a std::mutex the calling thread already owns is undefined
  // behaviour. The join makes got readable.
  std::jthread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

TEST(Mutex, TryLock) {
  Mutex mu;
  if (!mu.TryLock()) FAIL() << "a free mutex";
  EXPECT_FALSE(TriedElsewhere(mu));
  mu.Unlock();
  {
    std::scoped_lock lock(mu);  // the standard names work
  }
  EXPECT_TRUE(TriedElsewhere(mu));
}

TEST(UniqueLock, UnlockAndRelock) {
  Mutex mu;
  UniqueLock lock(mu);
  lock.Unlock();
  EXPECT_FALSE(lock.OwnsLock());
  EXPECT_TRUE(TriedElsewhere(mu));  // really released
  lock.Lock();
  EXPECT_TRUE(lock.OwnsLock());
  EXPECT_FALSE(TriedElsewhere(mu));
}

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    // The second reader is joined while this lock is held, so the test would hang if readers
    // excluded each other.
    ReaderLock a(mu);
    // A second reader, on another thread, gets in while the first holds it.
    std::jthread([&] { ReaderLock b(mu); }).join();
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
