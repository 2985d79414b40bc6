/*
 * Turns the bound configuration record into a running S3 gateway, and writes that configuration
 * during interactive setup. Run registers a subcommand with the S3 framework and hands it control;
 * the framework calls back into action, which has NewGateway open the project and serves the
 * result behind the logging wrapper. The root key and the cipher suites are worked out from the
 * record whenever they are needed, not stored. Serving has no successful end, so a return from the
 * framework is reported as an error.
 */
#include "cmd/gateway/flags.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/uplink/uplink.h"
#include "pkg/cfgstruct/utils.h"
#include "pkg/s3gw/gateway.h"
#include "pkg/s3gw/logging.h"
#include "platform/encoding/encoding.h"
#include "platform/log/log.h"
#include "platform/monitor/monitor.h"

namespace nyrda::gateway {

#ifndef NYRDA_GATEWAY_DEFAULT_ACCESS_KEY
#define NYRDA_GATEWAY_DEFAULT_ACCESS_KEY ""
#endif
#ifndef NYRDA_GATEWAY_DEFAULT_SECRET_KEY
#define NYRDA_GATEWAY_DEFAULT_SECRET_KEY ""
#endif

const char* const kDefaultAccessKey = NYRDA_GATEWAY_DEFAULT_ACCESS_KEY;
const char* const kDefaultSecretKey = NYRDA_GATEWAY_DEFAULT_SECRET_KEY;

namespace {

monitor::Scope& mon() {
  static monitor::Scope& s = monitor::Package("cmd/gateway");
  return s;
}

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const nyrda::Error& UnexpectedExit() {
  static const nyrda::Error* e = new nyrda::Error("unexpected S3 server exit");
  return *e;
}

constexpr const char* kSetupDone =
    "\nYour S3 Gateway is configured and ready to use!\n\n"
    "Some things to try next:\n\n"
    "* Run 'gateway --help' to see the operations that can be performed\n\n"
    "* See README.md (\"Commands\") and docs/design/gateway.md"
    " for some example commands\n\t";

}  // namespace

GatewayFlags::GatewayFlags() { S3.DefaultAccessKey = kDefaultAccessKey; }

// Record puts the member's name before its keys (server.address, s3.dir), while Embed adds the
// client's keys as they are. The setup tag keeps non-interactive out of the flags bound for run.
void GatewayFlags::Describe(cfgstruct::Walker& w) {
  w.Field("NonInteractive", NonInteractive,
          R"(help:"disable interactive mode" default:"false" setup:"true")");
  w.Record("Server", Server);
  w.Record("S3", S3);
  w.Embed(Client);
}

// The copy length is capped at the key size, and the bytes after it keep the zeros of a new Key:
// "abc" gives those 3 bytes and 29 zeros. Passphrases that agree in their first 32 bytes give the
// same key. Data written under a key needs this exact mapping to be read again.
Key RootKey(const std::string& passphrase) {
  Key key;
  const size_t n = std::min(passphrase.size(), key.Raw().size());
  std::memcpy(key.Raw().data(), passphrase.data(), n);
  return key;
}

// The cast keeps the low byte only, so 257 becomes 1 (AES-GCM) and -1 becomes 255 (unspecified).
CipherSuite CipherSuiteOf(int configured) { return ToCipherSuite(Cipher(uint8_t(configured))); }

Result<std::string> generateKey() {
  std::byte raw[20];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from the count reached
  // so far; a call interrupted by a signal is simply repeated.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(
          nyrda::Error(fmt::format("read random bytes: {}", std::strerror(errno))));
    got += size_t(n);
  }
  std::string key = encoding::Base58Encode(raw);
  SecureWipe(raw, sizeof raw);
  return key;
}

// The work sits in openProjectIn so that its early returns, including those inside NY_TRY, also
// pass through task.Done.
Result<libuplink::Project> GatewayFlags::openProject(const Context& ctx) const {
  Context c = ctx;
  auto task = mon().Task(c, "openProject");
  return task.Done(openProjectIn(c));
}

Result<libuplink::Project> GatewayFlags::openProjectIn(const Context& ctx) const {
  libuplink::Config cfg;
  // The two settings have opposite senses: the flag says to use the whitelist, the library's field
  // says to skip it.
  cfg.Volatile.TLS.SkipPeerCAWhitelist = !Client.TLS.UsePeerCAWhitelist;
  cfg.Volatile.TLS.PeerCAWhitelistPath = Client.TLS.PeerCAWhitelistPath;
  cfg.Volatile.MaxInlineSize = Client.Client.MaxInlineSize;
  cfg.Volatile.MaxMemory = Client.RS.MaxBufferMem;
  auto up = NY_TRY(libuplink::NewUplink(ctx, &cfg));
  const Key key = RootKey(Client.Enc.Key);
  libuplink::ProjectOptions opts;
  // The options hold only a pointer, so key must stay alive until OpenProject returns.
  opts.Volatile.EncryptionKey = &key;
  return up.OpenProject(ctx, Client.Client.SatelliteAddr, libuplink::APIKey(Client.Client.APIKey),
                        &opts);
}

Result<std::shared_ptr<s3::Gateway>> GatewayFlags::NewGateway(const Context& ctx) const {
  Context c = ctx;
  auto task = mon().Task(c, "NewGateway");
  // The same passphrase yields the key here and in openProjectIn; both must go through RootKey or
  // the gateway and its project would hold different keys.
  const Key key = RootKey(Client.Enc.Key);
  auto project = openProject(c);
  if (!project)
    return task.Done(Result<std::shared_ptr<s3::Gateway>>(std::unexpected(project.error())));
  const CipherSuite pathCipher = CipherSuiteOf(Client.Enc.PathType);
  EncryptionParameters encryption{CipherSuiteOf(Client.Enc.DataType),
                                  int32_t(Client.Enc.BlockSize.Int64())};
  return task.Done(Result<std::shared_ptr<s3::Gateway>>(std::shared_ptr<s3::Gateway>(
      s3gw::NewNyrdaGateway(std::move(*project), key, pathCipher, encryption, GetRedundancyScheme(),
                            Client.Client.SegmentSize, S3.GetLimits()))));
}

Status GatewayFlags::action(const Context& ctx, const s3::CLIContext& cli) const {
  Context c = ctx;
  auto task = mon().Task(c, "action");
  auto gw = NewGateway(c);
  if (!gw) return task.Done(Status(std::unexpected(gw.error())));
  // A failed start gives its own error; a start that returns without one falls through to the
  // unexpected exit below.
  if (auto st = s3::StartGateway(cli, s3gw::Logging(std::move(*gw), log::L())); !st)
    return task.Done(st);
  return task.Done(Status(std::unexpected(UnexpectedExit())));
}

Status GatewayFlags::Run(const Context& ctx) const {
  Context c = ctx;
  auto task = mon().Task(c, "Run");
  s3::GatewayCommand cmd;
  cmd.name = "nyrda";
  cmd.usage = "Nyrda";
  cmd.flags = s3::ServerFlags();
  // Main's arguments below give every flag after the subcommand's name, so the global flags are
  // added to the subcommand's own.
  for (auto& f : s3::GlobalFlags()) cmd.flags.push_back(f);
  cmd.hide_help = true;
  // Captures copies of the record and of the caller's context, so the action does not depend on
  // this object or on Run's task.
  cmd.action = [flags = *this, ctx](const s3::CLIContext& cli) { return flags.action(ctx, cli); };
  // Must come before Main, whose arguments name this subcommand.
  s3::RegisterGatewayCommand(std::move(cmd));
  // The credentials are already in the framework's variables (cmdRun puts
  // them there before any thread of its own starts).
  (void)s3::Main({"nyrda", "gateway", "nyrda", "--address", Server.Address, "--config-dir", S3.Dir,
                  "--quiet"});
  return task.Done(Status(std::unexpected(UnexpectedExit())));
}

// Asks in a fixed order and returns at the first failed prompt, before anything is written. The
// overrides are taken by value, so the caller's map never receives the passphrase.
Status GatewayFlags::interactive(cli::Command& cmd, const std::string& setupDir,
                                 process::Overrides overrides) const {
  auto satellite = cfgstruct::PromptForSatelitte(cmd);
  if (!satellite) return std::unexpected(Error.Wrap(satellite.error()));
  auto apiKey = cfgstruct::PromptForAPIKey();
  if (!apiKey) return std::unexpected(Error.Wrap(apiKey.error()));
  auto passphrase = cfgstruct::PromptForEncryptionKey();
  if (!passphrase) return std::unexpected(Error.Wrap(passphrase.error()));
  overrides["satellite-addr"] = *satellite;
  overrides["api-key"] = *apiKey;
  overrides["enc.key"] = *passphrase;
  SecureWipe(passphrase->data(), passphrase->size());
  auto saved =
      process::SaveConfigWithAllDefaults(cmd.Flags(), setupDir + "/config.yaml", overrides);
  // Done before the result of saving is looked at, so the passphrase is wiped from the map on
  // failure as well.
  if (auto& key = overrides["enc.key"]; key) SecureWipe(key->data(), key->size());
  NY_RETURN_IF_ERROR(saved);
  std::fputs(kSetupDone, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return Ok();
}

}  // namespace nyrda::gateway
