/*
 * Fills in a client's defaults, then sends a report again and again, each after a randomised wait.
 * NewClient settles the options once; Run takes each wait from jitter and calls Report, which
 * hands the options to the send function that SetSend can replace. A failed report is logged and
 * the loop goes on until the context ends. The default instance ID is the first usable hardware
 * address that the system lists.
 */
#include "pkg/telemetry/telemetry.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include "platform/cli/cli.h"
#include "platform/format/format.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"

namespace nyrda::telemetry {

namespace {
monitor::Scope& mon = monitor::Package("pkg/telemetry");
// A task record made at start-up; nothing uses it.
[[maybe_unused]] monitor::Func& init_task = mon.FuncNamed("init");
}  // namespace

// An empty string, zero or null in opts means "use the default", so a zero interval cannot be
// asked for: it becomes DefaultInterval.
Result<Client> Client::NewClient(std::string_view remote_addr, ClientOpts opts) {
  Client c;
  c.opts_.application = opts.Application;
  if (c.opts_.application.empty()) {
    auto args = cli::ProgramArgs();
    c.opts_.application = args.empty() ? "unknown" : args[0];
  }
  std::string instance = opts.Instance.empty() ? DefaultInstanceID() : opts.Instance;
  c.opts_.instance = instance;
  // Only the pointer is kept, so a registry passed in must outlive the client's last report.
  c.opts_.registry = opts.Registry ? opts.Registry : &monitor::Registry::Default();
  c.interval_ = opts.Interval.count() ? opts.Interval : DefaultInterval;
  c.opts_.packet_size = opts.PacketSize ? opts.PacketSize : DefaultPacketSize;
  c.opts_.float_encoding = opts.FloatEncoding;
  c.opts_.address = remote_addr;
  c.send_ = packet::Send;
  return c;
}

void Client::Run(const Context& ctx) {
  log::L().Debugf("Initialized telemetry batcher with id = {}", format::Quote(opts_.instance));
  for (;;) {
    (void)context::Sleep(ctx, jitter(interval_));
    // The context is looked at after the wait, not before it, so a cancel during the wait ends the
    // loop without one more report. Waiting first also means that nothing is sent at start-up.
    if (ctx.Done()) return;
    auto st = Report(ctx);
    if (!st) log::L().Errorf("failed sending telemetry report: {}", st.error().Text());
  }
}

Status Client::Report(const Context& ctx) { return send_(ctx, opts_); }

std::string InstanceIDFrom(const std::vector<std::vector<uint8_t>>& hardware_addrs) {
  for (const auto& addr : hardware_addrs) {
    bool nonzero = false;
    for (uint8_t b : addr)
      if (b) nonzero = true;
    if (!nonzero) continue;  // empty, or the loopback's all-zero address
    std::string s;
    for (size_t i = 0; i < addr.size(); i++) {
      if (i) s += ':';
      s += fmt::format("{:02x}", addr[i]);
    }
    return s;
  }
  return "unknown";
}

std::string DefaultInstanceID() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::StdPrintf("failed to determine default instance id: {}", std::strerror(errno));
    return "unknown";
  }
  std::vector<std::vector<uint8_t>> addrs;
  for (auto* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, hence the null check; only AF_PACKET entries carry
    // a hardware address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
    // The length is capped to the array, so a longer reported address is cut short instead of read
    // past its end.
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    addrs.emplace_back(ll->sll_addr, ll->sll_addr + n);
  }
  freeifaddrs(list);
  return InstanceIDFrom(addrs);
}

// For one minute, a normal number of 1 gives 15 s + 60 s = 75 s, and -4 gives 0, which is raised
// to 1 ns.
std::chrono::nanoseconds jitterWith(std::chrono::nanoseconds t, double normal) {
  double quarter = static_cast<double>(t.count() / 4);
  double v = quarter * normal + static_cast<double>(t.count());
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(v >= 1)) return std::chrono::nanoseconds(1);
  // No wait is longer than a century: a deadline of now plus the largest
  // duration would overflow the clock.
  constexpr int64_t kMaxWait = int64_t{100} * 365 * 24 * 3600 * 1000000000;
  // Must come before the cast: converting a double beyond the int64_t range is undefined.
  if (v >= static_cast<double>(kMaxWait)) return std::chrono::nanoseconds(kMaxWait);
  return std::chrono::nanoseconds(static_cast<int64_t>(v));
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds t) {
  // Mutex and generator are never freed, so a thread still in here while the process exits does
  // not meet destroyed objects.
  static sync::Mutex* mu = new sync::Mutex();
  static auto* rng = new std::mt19937_64(std::random_device{}());
  double n;
  {
    sync::MutexLock g(*mu);
    n = std::normal_distribution<double>(0, 1)(*rng);
  }
  return jitterWith(t, n);
}

}  // namespace nyrda::telemetry
