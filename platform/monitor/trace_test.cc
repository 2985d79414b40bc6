#include "platform/monitor/trace.h"

#include <gtest/gtest.h>

#include "platform/monitor/environment.h"

namespace nyrda::monitor {
namespace {

TEST(Trace, CollectsOnlyTheTree) {
  Registry& reg = Registry::Default();
  Scope& scope = reg.Package("platform/monitor/trace_test");
  Context root_ctx = Context::Background();
  auto root = scope.Task(root_ctx, "root");
  uint64_t root_id = root.GetSpan().id;
  auto spans = CollectSpans(reg, root_id, [&] {
    Context c1 = root_ctx;
    auto child = scope.Task(c1, "child");
    {
      Context c2 = c1;
      auto grand = scope.Task(c2, "grandchild");
      grand.Fail(Error("boom"));
    }
    child.Succeed();
    Context other = Context::Background();
    auto unrelated = scope.Task(other, "unrelated");
    unrelated.Succeed();
  });
  root.Succeed();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].func, "child");
  EXPECT_EQ(spans[1].func, "grandchild");
  EXPECT_EQ(spans[1].parent_id, spans[0].id);
  EXPECT_EQ(spans[1].error, "boom");
  EXPECT_TRUE(spans[0].duration.has_value());
  std::string svg = SpansSVG(spans);
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("platform/monitor/trace_test.grandchild"), std::string::npos);
  EXPECT_NE(svg.find("(boom)"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_NE(SpansSVG({}).find("no spans"), std::string::npos);
}

TEST(Environment, Sources) {
  Registry reg;
  RegisterEnvironment(reg);
  RegisterEnvironment(reg);  // once only
  RegisterHardware(reg);
  int threads = 0, cpus = 0;
  for (const auto& v : reg.Values()) {
    if (v.scope == "env" && v.field == "threads") {
      threads++;
      EXPECT_GE(v.value, 1);
    }
    if (v.scope == "hardware" && v.field == "cpus") {
      cpus++;
      EXPECT_GE(v.value, 1);
    }
  }
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(cpus, 1);
}

}  // namespace
}  // namespace nyrda::monitor
