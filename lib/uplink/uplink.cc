/*
 * Turns a caller's configuration into an uplink: a private copy gets its defaults, its identity
 * goes into the TLS options, and those into the transport client. The copy and the client then
 * become the state that the accessors read. A failing step returns its error before any Uplink is
 * made.
 */
#include "lib/uplink/uplink.h"

#include <chrono>

#include "lib/uplink/state.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/monitor/monitor.h"

namespace nyrda::libuplink {

namespace {

constexpr memory::Size defaultMaxInlineSize = memory::Size(int64_t{4} << 10);
constexpr memory::Size defaultMaxMemory = memory::Size(int64_t{4} << 20);
constexpr std::chrono::seconds requestTimeout{20};

// Fills the defaults of the uplink's own copy of the configuration.
Status setDefaults(const Context& ctx, Config& cfg) {
  auto& v = cfg.Volatile;
  if (!v.UseIdentity) {
    identity::NewCAOptions opts;
    opts.VersionNumber = v.IdentityVersion.Number;
    opts.Difficulty = 0;
    opts.Concurrency = 1;
    auto ident = NY_TRY(identity::NewFullIdentity(ctx, opts));
    v.UseIdentity = std::make_shared<const identity::FullIdentity>(std::move(ident));
  }
  // Checked for a supplied and a new identity alike, so past this point the identity's version
  // equals the configured one.
  auto version = NY_TRY(IDVersionFromCert(v.UseIdentity->CA));
  if (version.Number != v.IdentityVersion.Number) {
    return Unexpected(
        ErrVersion.Newf("`UseIdentity` version ({}) didn't match version in config ({})",
                        version.Number, v.IdentityVersion.Number));
  }
  if (v.MaxInlineSize.Int64() == 0) v.MaxInlineSize = defaultMaxInlineSize;
  // Zero means unset and becomes 4194304, while a negative limit such as -1 becomes 0 and stays 0,
  // because the branches exclude each other.
  if (v.MaxMemory.Int64() == 0) {
    v.MaxMemory = defaultMaxMemory;
  } else if (v.MaxMemory.Int64() < 0) {
    v.MaxMemory = memory::Size(0);
  }
  return Ok();
}

}  // namespace

monitor::Scope& mon() {
  // A local static is set up on the first call, so initialisers in other source files can call
  // this whatever their order.
  static monitor::Scope& s = monitor::Package("lib/uplink");
  return s;
}

Result<Uplink> NewUplink(const Context& ctx, const Config* cfg) {
  Config copy = cfg != nullptr ? *cfg : Config{};
  // Must come before the TLS options, which dereference UseIdentity: on success it is non-null.
  NY_RETURN_IF_ERROR(setDefaults(ctx, copy));

  tlsopts::Config tlsConfig;
  tlsConfig.RevocationDBURL = "";
  tlsConfig.PeerCAWhitelistPath = copy.Volatile.TLS.PeerCAWhitelistPath;
  tlsConfig.UsePeerCAWhitelist = !copy.Volatile.TLS.SkipPeerCAWhitelist;
  tlsConfig.PeerIDVersions = "0";
  tlsConfig.Extensions.Revocation = false;
  tlsConfig.Extensions.WhitelistSignedLeaf = false;
  auto tlsOpts = NY_TRY(tlsopts::NewOptions(*copy.Volatile.UseIdentity, tlsConfig));

  auto state = std::make_shared<Uplink::State>();
  state->tc = transport::NewClientWithTimeout(tlsOpts, requestTimeout);
  // Moved only now, since the TLS settings above still read the copy.
  state->cfg = std::move(copy);
  return Uplink(std::move(state));
}

const Config& Uplink::Config() const { return s_->cfg; }

const std::shared_ptr<const transport::Client>& Uplink::Transport() const { return s_->tc; }

}  // namespace nyrda::libuplink

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module:
// the monitoring scope exists from start-up, not from first use.
extern "C" const bool nyrda_lib_uplink_initialised = (nyrda::libuplink::mon(), true);
