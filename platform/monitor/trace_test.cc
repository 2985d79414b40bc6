/*
 * Checks span collection with its SVG picture, and the environment and hardware sources. The
 * collection test uses the default registry, because that is where tasks report their spans; the
 * source tests use their own registries, so their counts start from nothing.
 */
#include "platform/monitor/trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/monitor/environment.h"
#include "testing/support/temp_dir.h"

namespace nyrda::monitor {
namespace {

TEST(Trace, CollectsOnlyTheTree) {
  Registry& reg = Registry::Default();
  Scope& scope = reg.Package("platform/monitor/trace_test");
  Context root_ctx = Context::Background();
  auto root = scope.Task(root_ctx, "root");
  uint64_t root_id = root.GetSpan().id;
  // The root began before the collection, so only its two descendants are expected.
  auto spans = CollectSpans(reg, root_id, [&] {
    // Opening a task replaces the span in its context, so each level works on a copy and root_ctx
    // keeps carrying the root.
    Context c1 = root_ctx;
    auto child = scope.Task(c1, "child");
    {
      Context c2 = c1;
      auto grand = scope.Task(c2, "grandchild");
      grand.Fail(Error("boom"));
    }
    child.Succeed();
    // A background context carries no span, so this task has parent id 0 and stays outside the
    // tree.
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
  // Counting the matches, not just finding one, shows that the repeated registration added no
  // second source.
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

// The OOM log setting may name anything: only a regular file is read, and
// only its last MiB.
TEST(Environment, OOMLogIsReadSafely) {
  Registry reg;
  RegisterEnvironment(reg);
  auto notices = [&] {
    for (const auto& v : reg.Values())
      if (v.scope == "env" && v.field == "oom.notices") return v.value;
    // Differs from the -1 expected for unreadable paths, so a missing value cannot pass as one of
    // those cases.
    return -2.0;
  };
  // The path is shared by the whole process, so it is put back at the end.
  std::string saved = OOMLogPath();
  testsupport::TempDir tmp("oomlog");
  const std::filesystem::path& dir = tmp.Path();
  auto log = (dir / "kern.log").string();
  {
    std::ofstream out(log);
    out << "kernel: Out of memory: Killed process 1\n";  // more than a MiB before the end
    // These 2 MiB push the first notice out of the part that is read. The two notices after them
    // give the expected 2, the last one without a closing newline.
    out << std::string(2 << 20, 'x') << "\n";
    out << "kernel: a oom-kill happened\nnothing\nkernel: Out of memory: Killed process 2";
  }
  auto fifo = (dir / "fifo").string();
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    double want;
  } cases[] = {
      {log, 2}, {"/dev/zero", -1}, {fifo, -1}, {dir.string(), -1}, {(dir / "none").string(), -1}};
  for (const auto& c : cases) {
    OOMLogPath() = c.path;
    EXPECT_EQ(notices(), c.want) << c.path;
  }
  OOMLogPath() = saved;
}

}  // namespace
}  // namespace nyrda::monitor
