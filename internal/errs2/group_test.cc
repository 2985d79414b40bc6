/*
 * Checks that a group runs all its tasks, reports only the failures, and waits both for tasks
 * started by other tasks and in its destructor.
 */
#include "internal/errs2/group.h"

#include <gtest/gtest.h>

#include <atomic>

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
      // Of 0 to 9, the multiples of three are 0, 3, 6 and 9, hence four errors.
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
  // Errors arrive in the order the tasks finish, which varies from run to run, so they are sorted
  // before the comparison.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"test error: task 0", "test error: task 3",
                                             "test error: task 6", "test error: task 9"}));
}

TEST(Group, TasksMayStartMoreTasks) {
  Group g;
  std::atomic<int> ran{0};
  g.Go([&]() -> Status {
    ran++;
    // The inner task is added before the outer one returns, so after joining the outer task Wait
    // finds the list filled again and goes another round.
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
  // Declared outside the block so that it outlives the group and can be read once the destructor
  // has joined the tasks.
  std::atomic<int> ran{0};
  {
    Group g;
    for (int i = 0; i < 4; i++) g.Go([&]() -> Status { ran++; return Ok(); });
  }
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace nyrda::errs2
