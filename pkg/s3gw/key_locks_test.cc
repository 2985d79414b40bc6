// Per-object locks: readers together, writers alone, streaming writers that
// readers do not wait for, and keys taken in one order.
#include "pkg/s3gw/key_locks.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nyrda::s3gw {
namespace {

using Mode = KeyLocks::Mode;

// Takes the keys on a thread of its own, so that a test can watch a call that blocks. The optional
// is dereferenced unchecked: use it only for requests that cannot be refused, never for a Shared
// key under a Streaming writer.
std::future<KeyLocks::Held> LockAsync(KeyLocks& locks, std::vector<KeyLocks::Request> req) {
  return std::async(std::launch::async, [&locks, req] { return std::move(*locks.Lock(req)); });
}

// Polls without waiting. The tests only expect false from it, which holds whether the other thread
// is already waiting or has not yet reached the lock.
bool Ready(const std::future<KeyLocks::Held>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(KeyLocks, ReadersShareAndAWriterWaitsForThem) {
  KeyLocks locks;
  auto r1 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  auto r2 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  ASSERT_TRUE(r1 && r2);
  // Another key is free.
  auto other = locks.Lock({{"b", "other", KeyLocks::Exclusive}});
  ASSERT_TRUE(other);
  auto w = LockAsync(locks, {{"b", "k", KeyLocks::Exclusive}});
  // Readers drop from 2 to 1, not to 0, so the writer still has to wait.
  r1->Release();
  EXPECT_FALSE(Ready(w));
  r2.reset();
  auto held = w.get();
  held.Release();
  other.reset();
  EXPECT_FALSE(locks.InUse("b", "k"));
  EXPECT_FALSE(locks.InUse("b", "other"));
}

TEST(KeyLocks, AWaitingWriterGoesBeforeNewReaders) {
  KeyLocks locks;
  auto r1 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  // Numbers the grants, as each thread increments it while holding the key. Users counts waiters
  // too: 2 means r1 and the queued writer, 3 adds the reader. Only then is r1 released, so the
  // outcome does not depend on thread timing.
  std::atomic<int> order{0};
  int writer_at = 0, reader_at = 0;
  std::thread writer([&] {
    auto h = locks.Lock({{"b", "k", KeyLocks::Exclusive}});
    writer_at = ++order;
  });
  while (locks.Users("b", "k") < 2) std::this_thread::yield();
  std::thread reader([&] {
    auto h = locks.Lock({{"b", "k", KeyLocks::Shared}});
    reader_at = ++order;
  });
  while (locks.Users("b", "k") < 3) std::this_thread::yield();
  r1.reset();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
  EXPECT_FALSE(locks.InUse("b", "k"));
}

TEST(KeyLocks, ReadersDoNotWaitForAStreamingWriter) {
  KeyLocks locks;
  auto w = locks.Lock({{"b", "k", KeyLocks::Streaming}});
  ASSERT_TRUE(w);
  EXPECT_FALSE(locks.Lock({{"b", "k", KeyLocks::Shared}}));
  // A copy whose source streams takes nothing, its destination included.
  EXPECT_FALSE(locks.Lock({{"b", "a", KeyLocks::Exclusive}, {"b", "k", KeyLocks::Shared}}));
  // "a" sorts before "k", so it was already taken when the shared key was refused and had to be
  // given back.
  EXPECT_FALSE(locks.InUse("b", "a"));
  // Writers wait for it.
  auto w2 = LockAsync(locks, {{"b", "k", KeyLocks::Exclusive}});
  EXPECT_FALSE(Ready(w2));
  w.reset();
  w2.get().Release();
  EXPECT_FALSE(locks.InUse("b", "k"));
}

TEST(KeyLocks, CopiesInOppositeDirectionsDoNotDeadlock) {
  KeyLocks locks;
  auto copy = [&](const char* src, const char* dst) {
    for (int i = 0; i < 2000; i++) {
      // Both directions sort to "x" before "y", so no thread can hold "y" while it waits for "x".
      auto h = locks.Lock({{"b", src, KeyLocks::Shared}, {"b", dst, KeyLocks::Exclusive}});
      ASSERT_TRUE(h);
    }
  };
  std::thread a([&] { copy("x", "y"); });
  std::thread b([&] { copy("y", "x"); });
  std::thread c([&] { copy("x", "y"); });
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(locks.InUse("b", "x"));
  EXPECT_FALSE(locks.InUse("b", "y"));
}

TEST(KeyLocks, AKeyNamedTwiceIsTakenOnceInTheStrongerMode) {
  KeyLocks locks;
  // Taken as two separate locks, this call would wait for itself forever.
  auto h = locks.Lock({{"b", "k", KeyLocks::Shared}, {"b", "k", KeyLocks::Exclusive}});
  ASSERT_TRUE(h);
  auto r = LockAsync(locks, {{"b", "k", KeyLocks::Shared}});
  // A second reader would have got in had the key been held Shared, so this shows that Exclusive
  // won.
  EXPECT_FALSE(Ready(r));
  h.reset();
  r.get().Release();
  EXPECT_FALSE(locks.InUse("b", "k"));
}

}  // namespace
}  // namespace nyrda::s3gw
