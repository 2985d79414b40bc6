// The telemetry sender: reports the monitoring registry to a collector at a
// randomised interval.
//
// Thread safety: a Client is used by the one task that runs it; Report may be
// called from another thread as well (it only reads the client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/monitor/monitor.h"
#include "platform/telemetry/packet.h"

namespace nyrda::telemetry {

inline constexpr std::chrono::nanoseconds DefaultInterval = std::chrono::minutes(1);
inline constexpr int DefaultPacketSize = 1000;

struct ClientOpts {
  std::chrono::nanoseconds Interval{0};
  std::string Application;
  std::string Instance;
  int PacketSize = 0;
  monitor::Registry* Registry = nullptr;
  int FloatEncoding = 0;  // 0: 16-bit, 1: 32-bit, 2: 64-bit
};

class Client {
 public:
  using SendFunc = std::function<Status(const Context&, const packet::Options&)>;

  // Fills the defaults; never fails.
  static Result<Client> NewClient(std::string_view remote_addr, ClientOpts opts);

  // Sends a report after each randomised wait until the context ends. The
  // wait ends early when the context does.
  void Run(const Context& ctx);
  // Sends one report now.
  Status Report(const Context& ctx);

  const packet::Options& Opts() const { return opts_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  // Replaces the sender (tests).
  void SetSend(SendFunc f) { send_ = std::move(f); }

 private:
  std::chrono::nanoseconds interval_{0};
  packet::Options opts_;
  SendFunc send_;
};

// The first network interface's non-zero hardware address ("aa:bb:..."), or
// "unknown".
std::string DefaultInstanceID();
// The instance ID of interfaces with these hardware addresses, in the
// system's order: the first one that is not empty or all zeros, in
// two-digit lower-case hexadecimal separated by colons; else "unknown".
std::string InstanceIDFrom(const std::vector<std::vector<uint8_t>>& hardware_addrs);

// The wait for an interval t: t/4 times a standard normal number plus t,
// at least one nanosecond and at most a century.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds t);
// jitter with a given normal number (tests).
std::chrono::nanoseconds jitterWith(std::chrono::nanoseconds t, double normal);

}  // namespace nyrda::telemetry
