#include "internal/sync2/workers.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/errs2/no_threads.h"
#include "internal/errs2/thread.h"
#include "testing/support/status_matchers.h"

namespace nyrda::sync2 {
namespace {

TEST(Workers, JoinWaitsForTheFunctionAndItsCaptures) {
  std::atomic<int> ran{0};
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = alive;
  {
    auto t = Go([&ran, alive = std::move(alive)] { ran++; });
    ASSERT_TRUE(t);
    t->Join();
    EXPECT_FALSE(t->Joinable());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(watch.expired());
  }
  // Moved handles join once; the destructor joins too.
  {
    std::vector<Task> tasks;
    for (int i = 0; i < 8; i++) {
      auto t = Go([&ran] { ran++; });
      ASSERT_TRUE(t);
      tasks.push_back(std::move(*t));
    }
  }
  EXPECT_EQ(ran.load(), 9);
}

TEST(Workers, SequentialTasksReuseTheSameWorkers) {
  std::set<pid_t> tids;  // kernel thread IDs, not reused so soon
  for (int i = 0; i < 200; i++) {
    pid_t tid = 0;
    auto t = Go([&tid] { tid = gettid(); });
    ASSERT_TRUE(t);
    t->Join();
    tids.insert(tid);
  }
  // One after the other: a worker that finished takes the next task. A
  // task's Join may return just before its worker is idle again, and idle
  // workers of earlier tests take tasks too, so a few threads may share the
  // 200 tasks; a thread each (no reuse) would be 200.
  EXPECT_LT(tids.size(), 20u);
}

// With no idle worker and no thread to be had, Go is an error; an idle
// worker still takes a task then.
TEST(Workers, NoThreadIsAnErrorOnlyWhenNoWorkerIsIdle) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto blocker = [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  std::vector<Task> held;
  std::optional<errs::Error> failure;
  ASSERT_TRUE(errs2::RunWithoutThreadStarts([&] {
    for (int i = 0; i < 100000 && !failure; i++) {
      auto t = Go(blocker);
      if (t) {
        held.push_back(std::move(*t));
      } else {
        failure = t.error();
      }
    }
  }));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Has(errs2::ErrThreadStart)) << failure->Text();
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  held.clear();
  // The workers that ran the blocked tasks are idle again and take new ones.
  std::atomic<int> ran{0};
  ASSERT_TRUE(errs2::RunWithoutThreadStarts([&] {
    auto t = Go([&] { ran++; });
    ASSERT_OK(t);
  }));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace nyrda::sync2
