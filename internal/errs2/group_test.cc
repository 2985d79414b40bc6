/*
 * Exercises the group with threads available and with thread starts made to fail, checking that
 * each function runs and that only failures are reported. Counters are atomic because tasks update
 * them from several threads.
 */
#include "internal/errs2/group.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/errs2/no_threads.h"
#include "internal/errs2/thread.h"

namespace nyrda::errs2 {
namespace {

const ErrorClass kTest("test error");

TEST(Group, EmptyGroupWaitsForNothing) {
  Group g;
  EXPECT_TRUE(g.Wait().empty());
}

TEST(Group, CollectsOnlyFailures) {
  Group g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; i++) {
    g.Go([i, &ran]() -> Status {
      ran++;
      // Fails for 0, 3, 6 and 9, hence the four errors expected below.
      if (i % 3 == 0) return std::unexpected(kTest.Newf("task {}", i));
      return Ok();
    });
  }
  auto errs = g.Wait();
  EXPECT_EQ(ran.load(), 10);
  ASSERT_EQ(errs.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& e : errs) {
    EXPECT_TRUE(e.Has(kTest));
    texts.push_back(e.Text());
  }
  // Errors arrive in the order the tasks finish, which varies from run to run.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"test error: task 0", "test error: task 3",
                                             "test error: task 6", "test error: task 9"}));
}

TEST(Group, TasksMayStartMoreTasks) {
  Group g;
  std::atomic<int> ran{0};
  g.Go([&]() -> Status {
    ran++;
    // Called while the outer task still runs, so the inner task is registered before the outer one
    // can be joined and Wait must find it on another pass.
    g.Go([&]() -> Status {
      ran++;
      return std::unexpected(kTest.New("inner"));
    });
    return Ok();
  });
  auto errs = g.Wait();
  EXPECT_EQ(ran.load(), 2);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "test error: inner");
}

TEST(Group, DestructorWaits) {
  // Declared outside the block so that it outlives the group whose destructor is tested.
  std::atomic<int> ran{0};
  {
    Group g;
    for (int i = 0; i < 4; i++)
      g.Go([&]() -> Status {
        ran++;
        return Ok();
      });
  }
  EXPECT_EQ(ran.load(), 4);
}

TEST(StartThread, AFailedStartIsAnErrorNotAnAbort) {
  std::atomic<int> ran{0};
  // A Result needs some initial content; this text differs from the one expected below, so a start
  // that was never tried would show.
  Result<std::jthread> started = std::unexpected(errs::Error("not tried"));
  ASSERT_TRUE(RunWithoutThreadStarts([&] { started = StartThread([&] { ran++; }); }));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Has(ErrThreadStart));
  EXPECT_EQ(started.error().Text(), "cannot start thread: Resource temporarily unavailable");
  // A failed start must not have run the function.
  EXPECT_EQ(ran.load(), 0);

  // Thread starts work again once the helper has returned.
  auto ok = StartThread([&] { ran++; });
  ASSERT_TRUE(ok);
  ok->join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Group, WithoutThreadsRunsOnTheCaller) {
  std::atomic<int> ran{0};
  std::vector<Error> errs;
  ASSERT_TRUE(RunWithoutThreadStarts([&] {
    // The group lives wholly inside the helper, so its three functions run one after another
    // within Go. Wait then has nothing to join and still returns the error of task 1.
    Group g;
    for (int i = 0; i < 3; i++) {
      g.Go([i, &ran]() -> Status {
        ran++;
        if (i == 1) return std::unexpected(kTest.New("one"));
        return Ok();
      });
    }
    errs = g.Wait();
  }));
  EXPECT_EQ(ran.load(), 3);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "test error: one");
}

}  // namespace
}  // namespace nyrda::errs2
