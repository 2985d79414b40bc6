// Per-object locks: readers together, writers alone and bounded, readers
// turned away from a key being written, and keys taken in one order.
#include "pkg/s3gw/key_locks.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nyrda::s3gw {
namespace {

using namespace std::chrono_literals;

// Long enough that no writer in these tests gives up unless it is meant to.
constexpr auto kForever = std::chrono::hours(1);

std::future<std::expected<KeyLocks::Held, KeyLocks::Failure>> LockAsync(
    KeyLocks& locks, std::vector<KeyLocks::Request> req) {
  return std::async(std::launch::async, [&locks, req] { return locks.Lock(req); });
}

// Waits until the key has n holders and waiters.
void AwaitUsers(const KeyLocks& locks, const char* object, int n) {
  while (locks.Users("b", object) < n) std::this_thread::yield();
}

TEST(KeyLocks, ReadersShareAndAWriterWaitsForThem) {
  KeyLocks locks(kForever);
  auto r1 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  auto r2 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  ASSERT_TRUE(r1 && r2);
  // Another key is free.
  auto other = locks.Lock({{"b", "other", KeyLocks::Exclusive}});
  ASSERT_TRUE(other);
  auto w = LockAsync(locks, {{"b", "k", KeyLocks::Exclusive}});
  AwaitUsers(locks, "k", 3);
  r1->Release();
  r2->Release();
  auto held = w.get();
  ASSERT_TRUE(held);
  held->Release();
  other->Release();
  EXPECT_FALSE(locks.InUse("b", "k"));
  EXPECT_FALSE(locks.InUse("b", "other"));
}

// A reader never waits: a key that a writer holds or waits for is being
// written, whatever the writer's mode.
TEST(KeyLocks, AReaderOfAKeyBeingWrittenFailsAtOnce) {
  for (auto mode : {KeyLocks::Exclusive, KeyLocks::Streaming}) {
    KeyLocks locks(kForever);
    auto w = locks.Lock({{"b", "k", mode}});
    ASSERT_TRUE(w);
    auto r = locks.Lock({{"b", "k", KeyLocks::Shared}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KeyLocks::Written);
    // A copy whose source is being written takes nothing, its destination
    // included.
    auto copy = locks.Lock({{"b", "a", KeyLocks::Exclusive}, {"b", "k", KeyLocks::Shared}});
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), KeyLocks::Written);
    EXPECT_FALSE(locks.InUse("b", "a"));
    w->Release();
    EXPECT_FALSE(locks.InUse("b", "k"));
  }
}

TEST(KeyLocks, AWaitingWriterTurnsNewReadersAway) {
  KeyLocks locks(kForever);
  auto r1 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  ASSERT_TRUE(r1);
  auto w = LockAsync(locks, {{"b", "k", KeyLocks::Exclusive}});
  AwaitUsers(locks, "k", 2);
  auto r2 = locks.Lock({{"b", "k", KeyLocks::Shared}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), KeyLocks::Written);
  r1->Release();
  auto held = w.get();
  ASSERT_TRUE(held);
  held->Release();
  EXPECT_FALSE(locks.InUse("b", "k"));
}

// A writer waits for a reader or another writer only up to its bound, then
// fails with Busy, holding nothing; the holder keeps its key.
TEST(KeyLocks, AWriterWaitsAtMostItsBound) {
  for (auto holder : {KeyLocks::Shared, KeyLocks::Exclusive, KeyLocks::Streaming}) {
    KeyLocks locks(20ms);
    auto h = locks.Lock({{"b", "k", holder}});
    ASSERT_TRUE(h);
    for (auto mode : {KeyLocks::Exclusive, KeyLocks::Streaming}) {
      auto w = locks.Lock({{"b", "a", KeyLocks::Exclusive}, {"b", "k", mode}});
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), KeyLocks::Busy);
      EXPECT_FALSE(locks.InUse("b", "a"));
      EXPECT_EQ(locks.Users("b", "k"), 1);
    }
    // Readers are welcome again once the writer gave up (unless a writer
    // holds the key).
    auto r = locks.Lock({{"b", "k", KeyLocks::Shared}});
    EXPECT_EQ(bool(r), holder == KeyLocks::Shared);
    h->Release();
    if (r) r->Release();
    EXPECT_FALSE(locks.InUse("b", "k"));
  }
}

TEST(KeyLocks, CopiesInOppositeDirectionsDoNotDeadlock) {
  KeyLocks locks(kForever);
  std::atomic<int> copied{0};
  auto copy = [&](const char* src, const char* dst) {
    for (int i = 0; i < 2000; i++) {
      // The source of one copy is the other's destination: a copy whose
      // source is being written fails, none waits for ever.
      auto h = locks.Lock({{"b", src, KeyLocks::Shared}, {"b", dst, KeyLocks::Exclusive}});
      if (h) {
        copied++;
      } else {
        EXPECT_EQ(h.error(), KeyLocks::Written);
      }
    }
  };
  std::thread a([&] { copy("x", "y"); });
  std::thread b([&] { copy("y", "x"); });
  std::thread c([&] { copy("x", "y"); });
  a.join();
  b.join();
  c.join();
  EXPECT_GT(copied.load(), 0);
  EXPECT_FALSE(locks.InUse("b", "x"));
  EXPECT_FALSE(locks.InUse("b", "y"));
}

TEST(KeyLocks, AKeyNamedTwiceIsTakenOnceInTheStrongerMode) {
  KeyLocks locks(kForever);
  auto h = locks.Lock({{"b", "k", KeyLocks::Shared}, {"b", "k", KeyLocks::Exclusive}});
  ASSERT_TRUE(h);
  EXPECT_EQ(locks.Users("b", "k"), 1);
  auto r = locks.Lock({{"b", "k", KeyLocks::Shared}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeyLocks::Written);
  h->Release();
  EXPECT_FALSE(locks.InUse("b", "k"));
}

}  // namespace
}  // namespace nyrda::s3gw
