/*
 * Runs tasks through the monitor and checks the record from two sides: the spans an observer was
 * told of, and the statistics read back from the registry afterwards. Both tests use the
 * process-wide default registry, so they keep to scope names of their own, and their exact counts
 * hold only while nothing else runs tasks under those names.
 */
#include "platform/monitor/monitor.h"

#include <thread>

#include <gtest/gtest.h>

namespace nyrda::monitor {
namespace {

const ErrorClass kSeg("segment error");

// The two callbacks share one mutex because spans may start and end on several threads. The test
// reads the vectors without it, after the observer was removed.
class Recorder : public SpanObserver {
 public:
  void Start(const Span& s) override {
    std::lock_guard<std::mutex> g(mu);
    started.push_back(s);
  }
  void Finish(const Span& s, Clock::duration, const Error* err) override {
    std::lock_guard<std::mutex> g(mu);
    // A null err means success, so the flag is true for a failed span.
    finished.push_back({s, err != nullptr});
  }
  std::mutex mu;
  std::vector<Span> started;
  std::vector<std::pair<Span, bool>> finished;
};

Status Inner(Context ctx, bool fail) {
  static Scope& mon = Package("test/inner");
  auto task = mon.Task(ctx, "Inner");
  if (fail) return task.Done(std::unexpected(kSeg.New("bad")));
  return task.Done(Ok());
}

Status Outer(Context ctx, bool fail) {
  static Scope& mon = Package("test/outer");
  auto task = mon.Task(ctx, "Outer");
  // Task has put its span into ctx by now; handing on the same ctx is what makes Inner's span a
  // child of this one.
  return task.Done(Inner(ctx, fail));
}

TEST(Monitor, TasksCountCallsErrorsAndParents) {
  auto rec = std::make_shared<Recorder>();
  Registry::Default().AddObserver(rec);
  EXPECT_TRUE(Outer(Context::Background(), false));
  EXPECT_FALSE(Outer(Context::Background(), true));
  Registry::Default().RemoveObserver(rec.get());

  FuncStats st = Package("test/inner").FuncNamed("Inner").Stats();
  EXPECT_EQ(st.calls, 2);
  EXPECT_EQ(st.current, 0);
  EXPECT_EQ(st.successes, 1);
  EXPECT_EQ(st.errors.at("segment error"), 1);
  EXPECT_EQ(st.duration_count, 2);

  ASSERT_EQ(rec->started.size(), 4u);
  // The inner span's parent is the outer span.
  EXPECT_EQ(rec->started[1].parent_id, rec->started[0].id);
  EXPECT_EQ(rec->started[0].parent_id, 0u);
  ASSERT_EQ(rec->finished.size(), 4u);
  // An inner span finishes before its outer one, so the order is inner, outer, inner, outer, and
  // index 2 is the failed inner call.
  EXPECT_TRUE(rec->finished[2].second);
}

TEST(Monitor, ConcurrentTasksCountersAndValues) {
  Scope& s = Package("test/concurrent");
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; j++) {
        // The task ends with the loop turn, without Done or Fail, and is expected to count as a
        // success.
        auto t = s.TaskNoContext("Work");
        s.CounterNamed("hits").Inc();
        s.Series("sizes").Observe(j);
      }
    });
  // Destroying the jthreads joins them, so all 8 * 1000 turns are over before the totals are read.
  ts.clear();
  EXPECT_EQ(s.FuncNamed("Work").Stats().successes, 8000);
  EXPECT_EQ(s.CounterNamed("hits").Value(), 8000);
  auto vs = s.Series("sizes").Stats();
  EXPECT_EQ(vs.count, 8000);
  EXPECT_EQ(vs.max, 999);
  bool found = false;
  for (const auto& v : Registry::Default().Values())
    if (v.scope == "test/concurrent" && v.name == "hits") found = v.value == 8000;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nyrda::monitor
