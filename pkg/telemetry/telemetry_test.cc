/*
 * Checks the defaults, the arithmetic of the wait and the choice of instance ID with fixed inputs,
 * then runs the client on a thread of its own. One of those runs sends real datagrams to a local
 * socket and decodes the first; the other replaces the sender with one that fails. Both cancel the
 * context and join the thread before they assert on the outcome.
 */
#include "pkg/telemetry/telemetry.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "testing/support/loopback.h"

namespace nyrda::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(Telemetry, Defaults) {
  // Program arguments are global to the process, so the test sets them itself; clearing them
  // further down leads to the "unknown" fallback.
  cli::SetProgramArgs({"/usr/bin/gateway", "run"});
  auto c = Client::NewClient("localhost:9000", {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Opts().application, "/usr/bin/gateway");
  EXPECT_EQ(c->Opts().instance, DefaultInstanceID());
  EXPECT_EQ(c->Opts().packet_size, DefaultPacketSize);
  EXPECT_EQ(c->Interval(), DefaultInterval);
  EXPECT_EQ(c->Opts().registry, &monitor::Registry::Default());
  EXPECT_EQ(c->Opts().address, "localhost:9000");
  cli::SetProgramArgs({});
  auto u = Client::NewClient("x:1", {});
  EXPECT_EQ(u->Opts().application, "unknown");
  // The values follow the field order of ClientOpts: interval, application, instance, packet size,
  // registry, float encoding.
  auto o = Client::NewClient("x:1", {5s, "app", "inst", 100, nullptr, 2});
  EXPECT_EQ(o->Opts().application, "app");
  EXPECT_EQ(o->Opts().instance, "inst");
  EXPECT_EQ(o->Interval(), 5s);
  EXPECT_EQ(o->Opts().packet_size, 100);
  EXPECT_EQ(o->Opts().float_encoding, 2);
}

TEST(Telemetry, Jitter) {
  EXPECT_EQ(jitterWith(1min, 0), 1min);
  // Exactly on the edge: 60 s less four times 15 s is 0, below the minimum of 1 ns.
  EXPECT_EQ(jitterWith(1min, -4), 1ns);
  EXPECT_EQ(jitterWith(1min, -5), 1ns);
  EXPECT_EQ(jitterWith(1min, 1), 75s);
  EXPECT_EQ(jitterWith(0ns, 0), 1ns);
  // The largest interval a flag can give waits a century at most, so that
  // its deadline fits the clock.
  const auto century = std::chrono::nanoseconds(int64_t{100} * 365 * 24 * 3600 * 1000000000);
  // The largest duration is about 292 years, and three quarters more make about 511; both this and
  // the plain 292 below exceed the limit.
  EXPECT_EQ(jitterWith(std::chrono::nanoseconds::max(), 3), century);
  EXPECT_EQ(jitterWith(std::chrono::nanoseconds::max(), 0), century);
  for (int i = 0; i < 100; i++) EXPECT_GE(jitter(1s), 1ns);
}

// The rows cover a zero address that is skipped, an empty one skipped with the first of two usable
// ones winning, no usable address, and no interface at all.
TEST(Telemetry, InstanceID) {
  struct Case {
    std::vector<std::vector<uint8_t>> addrs;
    std::string want;
  } cases[] = {
      {{{0, 0, 0, 0, 0, 0}, {0x02, 0x42, 0xac, 0x11, 0x00, 0x0a}}, "02:42:ac:11:00:0a"},
      {{{}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {1, 2, 3, 4, 5, 6}}, "aa:bb:cc:dd:ee:ff"},
      {{{0, 0, 0, 0, 0, 0}, {}}, "unknown"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceIDFrom(c.addrs), c.want);
  // The real ID depends on the machine, so only its form is checked.
  std::string id = DefaultInstanceID();
  EXPECT_TRUE(id == "unknown" || std::regex_match(id, std::regex("^[0-9a-f]{2}(:[0-9a-f]{2})*$")))
      << id;
  EXPECT_NE(id, "00:00:00:00:00:00");
}

TEST(Telemetry, RunSendsDatagrams) {
  testsupport::UdpSink sink;
  ASSERT_TRUE(sink.Ok());
  monitor::Registry reg;
  // Gives the private registry one counter, so that there is something to report.
  reg.Package("pkg/y").CounterNamed("n").Inc();
  auto c = Client::NewClient(sink.Address(), {10ms, "app-dev", "id1", 0, &reg, 1});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::jthread runner([&, ctx = ctx] { c->Run(ctx); });
  auto datagram = sink.Receive(std::chrono::seconds(10));
  // Cancel has to come before join, since Run returns only when its context ends. The datagram is
  // asserted after both: leaving the test earlier would make the jthread's destructor wait for a
  // loop that nothing stops.
  cancel();
  runner.join();
  ASSERT_TRUE(datagram);
  auto d = packet::Decode(*datagram);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->application, "app-dev");
  EXPECT_EQ(d->instance, "id1");
  EXPECT_EQ(d->float_encoding, 1);
}

TEST(Telemetry, RunLogsFailuresAndGoesOn) {
  auto c = Client::NewClient("127.0.0.1:1", {1ms, "a", "i", 0, nullptr, 1});
  // Atomic because the runner thread counts while the test thread polls.
  std::atomic<int> calls{0};
  c->SetSend([&](const Context&, const packet::Options&) -> Status {
    calls++;
    return std::unexpected(Error("down"));
  });
  auto [obs, logs] = log::NewObserver(log::Level::Debug);
  auto restore = log::ReplaceGlobals(obs);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::jthread runner([&, ctx = ctx] { c->Run(ctx); });
  while (calls < 3) std::this_thread::sleep_for(1ms);
  cancel();
  runner.join();
  // Put back only after the join, so the runner's last messages still go to the observer.
  restore();
  EXPECT_EQ(logs->FilterMessage("Initialized telemetry batcher with id = \"i\"").size(), 1u);
  // A lower bound, because more reports may fail before the cancel is noticed.
  EXPECT_GE(logs->FilterMessage("failed sending telemetry report: down").size(), 2u);
  EXPECT_FALSE(c->Report(Context::Background()));
}

}  // namespace
}  // namespace nyrda::telemetry
