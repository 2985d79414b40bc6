/*
 * Tests cancellation, deadlines, waiting and values with real threads and the real clock.
 * Deadlines meant to pass are 10 or 20 ms, with waits of up to 5 s to tolerate a slow machine,
 * while those of an hour or more are not meant to pass during the test. A Status converts to true
 * when it holds no error, so EXPECT_TRUE on Err() means that the context is still running.
 */
#include "platform/context/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace nyrda::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelFlowsFromParentToChild) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  std::atomic<int> fired{0};
  // reg has to stay in scope, as its destructor would unregister the callback before the cancel.
  auto reg = grandchild.OnDone([&] { fired++; });
  // The callbacks run on this thread, so the whole chain has ended when the call returns and the
  // checks need no wait.
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(Canceled()));
  EXPECT_EQ(grandchild.Err().error().Text(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  cancel_child();  // idempotent
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, CancelReachesDescendantsWhenOnlyTheCancelFunctionIsKept) {
  CancelFunc cancel;
  // Context has no default constructor, so the background context fills the variable until the
  // block assigns it.
  Context grandchild = Context::Background();
  {
    auto [child, c] = WithCancel(Context::Background());
    cancel = c;
    grandchild = WithCancel(child).first;
  }
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(grandchild.Done());
}

TEST(Context, DeadlineReachesDescendantsWhenTheMiddleIsDropped) {
  Context grandchild = Context::Background();
  {
    auto [middle, cancel_middle] = WithTimeout(Context::Background(), 20ms);
    // After the block only the grandchild's parent pointer holds the middle state. The timer has
    // just a weak pointer and would otherwise find nothing to end.
    grandchild = WithCancel(middle).first;
  }
  EXPECT_TRUE(grandchild.WaitFor(5s));
  EXPECT_TRUE(grandchild.Err().error().Is(DeadlineExceeded()));
}

TEST(Context, ChildCancelDoesNotTouchParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().error().Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
  // A child inherits the parent's error and its earlier deadline.
  auto [child, cc] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(DeadlineExceeded()));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, cp] = WithTimeout(Context::Background(), 1h);
  auto [child, cc] = WithTimeout(parent, 2h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(Context, OnDoneAfterEndRunsAtOnceAndStopUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int n = 0;
  {
    auto reg = ctx.OnDone([&] { n++; });
    // Removed before the cancel, so n stays 0. The second callback meets an ended context and runs
    // inside OnDone, giving 1.
    EXPECT_TRUE(reg.Stop());
  }
  cancel();
  EXPECT_EQ(n, 0);
  auto reg = ctx.OnDone([&] { n++; });
  EXPECT_EQ(n, 1);
}

TEST(Context, WaitConditionWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  std::unique_lock<std::mutex> lock(mu);
  Status s = WaitCondition(ctx, cv, lock, [] { return false; });
  // WaitCondition returns with mu held, and the callback on t may still be waiting for it, so
  // joining before the unlock could deadlock.
  lock.unlock();
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(Canceled()));
}

TEST(Context, HugeDurationsDoNotOverflow) {
  // Without the clamp to a century, adding this maximum to the current time would overflow.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), Clock::now());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(Clock::duration::max()));
  t.join();
}

TEST(Context, Values) {
  // Both keys hold 0, so only a lookup by address can tell them apart.
  static const int key1 = 0, key2 = 0;
  auto ctx = Context::Background().WithValue(&key1, std::make_shared<int>(7));
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(*child.Value<int>(&key1), 7);
  EXPECT_EQ(child.Value<int>(&key2), nullptr);
}

TEST(Context, SleepStopsEarly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  auto start = Clock::now();
  EXPECT_FALSE(Sleep(ctx, 1h));
  EXPECT_LT(Clock::now() - start, 1h);
}

}  // namespace
}  // namespace nyrda::context
