// Telemetry start-up.
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/version/version.h"
#include "pkg/process/process.h"
#include "pkg/telemetry/telemetry.h"
#include "platform/monitor/environment.h"
#include "platform/sync/mutex.h"

namespace nyrda::process {

namespace {

// The running telemetry senders, each with the cancel of its own context.
// Never destroyed: the process may end (with _exit) while they run.
struct Senders {
  sync::Mutex mu;
  std::vector<std::pair<context::CancelFunc, std::jthread>> running NY_GUARDED_BY(mu);
};

Senders& TheSenders() {
  static auto* s = new Senders();
  return *s;
}

}  // namespace

Status InitMetrics(const Context& ctx, monitor::Registry* registry,
                   const std::string& instance_id) {
  const auto& v = Standard();
  // A negative interval counts as zero: its waits would all be one
  // nanosecond long and the sender would flood the collector.
  if (v.metrics_addr.empty() || v.metrics_interval.count() <= 0)
    return std::unexpected(Error.New("telemetry disabled"));
  monitor::Registry& reg = registry ? *registry : monitor::Registry::Default();
  std::string instance = instance_id.empty() ? telemetry::DefaultInstanceID() : instance_id;
  auto client = telemetry::Client::NewClient(
      v.metrics_addr,
      {v.metrics_interval, v.metrics_app + v.metrics_app_suffix, instance, 0, &reg, 1});
  if (!client) return std::unexpected(client.error());

  monitor::RegisterEnvironment(reg);
  monitor::RegisterHardware(reg);
  {
    static sync::Mutex* mu = new sync::Mutex();
    static auto* done = new std::set<monitor::Registry*>();
    sync::MutexLock g(*mu);
    if (done->insert(&reg).second) {
      reg.AddSource("env", [](std::vector<monitor::Value>& out) {
        version::Build().Stats([&](std::string_view name, double value) {
          out.push_back({"env", "version", std::string(name), value});
        });
      });
    }
  }
  // The sender runs until the context ends or StopMetrics joins it.
  auto [sender_ctx, cancel] = context::WithCancel(ctx);
  Senders& s = TheSenders();
  sync::MutexLock g(s.mu);
  s.running.emplace_back(
      std::move(cancel),
      std::jthread([c = std::move(*client), sender_ctx]() mutable { c.Run(sender_ctx); }));
  return Ok();
}

void StopMetrics() {
  std::vector<std::pair<context::CancelFunc, std::jthread>> all;
  {
    Senders& s = TheSenders();
    sync::MutexLock g(s.mu);
    all.swap(s.running);
  }
  for (auto& [cancel, sender] : all) {
    cancel();
    sender.join();
  }
}

}  // namespace nyrda::process
