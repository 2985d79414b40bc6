#include "cmd/gateway/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/fpath/fpath.h"
#include "pkg/cfgstruct/cfgstruct.h"
#include "pkg/cfgstruct/hostport.h"
#include "platform/log/log.h"
#include "platform/s3/main.h"

namespace nyrda::gateway {
namespace {

namespace fs = std::filesystem;

// run and setup are separate records so that binding one command's flags leaves the other's values
// alone. root keeps the tree alive, since Init hands out a plain pointer.
struct State {
  GatewayFlags run, setup;
  std::string confDir, identityDir;
  std::shared_ptr<cli::Command> root;
};

State& S() {
  static State* s = new State();  // lives for the process
  return *s;
}

// Creates dir and its missing parents, each owner-only.
Status MakeDirs(const fs::path& dir) {
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          nyrda::Error(fmt::format("mkdir {}: {}", p.string(), std::strerror(errno))));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(nyrda::Error(fmt::format("mkdir {}: not a directory", dir.string())));
  }
  return Ok();
}

std::shared_ptr<cli::Command> Cmd(std::string use, std::string short_help, cli::RunE run) {
  auto c = std::make_shared<cli::Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->run_e = std::move(run);
  return c;
}

}  // namespace

GatewayFlags& runCfg() { return S().run; }
GatewayFlags& setupCfg() { return S().setup; }
const std::string& confDir() { return S().confDir; }

Result<std::string> EndpointOf(const std::string& serverAddress) {
  auto [host, port] = NY_TRY(cfgstruct::SplitHostPort(serverAddress));
  if (host.empty()) return cfgstruct::JoinHostPort("127.0.0.1", port);
  return serverAddress;
}

Status cmdSetup(cli::Command& cmd, const std::vector<std::string>&) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(S().confDir, ec);
  if (ec) return std::unexpected(nyrda::Error(fmt::format("{}: {}", S().confDir, ec.message())));
  const fs::path dir = cfgstruct::CleanPath(absolute.string());
  if (!fpath::IsValidSetupDir(dir.string()).ok) {
    return std::unexpected(
        nyrda::Error(fmt::format("gateway configuration already exists ({})", dir.string())));
  }
  NY_RETURN_IF_ERROR(MakeDirs(dir));

  process::Overrides overrides;
  for (const char* key : {"s3.access-key", "s3.secret-key"}) {
    if (cmd.Flags().Changed(key)) continue;
    overrides[key] = NY_TRY(generateKey());
  }
  const std::string file = (dir / "config.yaml").string();
  if (S().setup.NonInteractive)
    return process::SaveConfigWithAllDefaults(cmd.Flags(), file, overrides);
  return S().setup.interactive(cmd, dir.string(), std::move(overrides));
}

Status cmdRun(cli::Command& cmd, const std::vector<std::string>&) {
  GatewayFlags& cfg = S().run;
  auto endpoint = NY_TRY(EndpointOf(cfg.Server.Address));
  if (cfg.S3.SecretKey.empty()) cfg.S3.SecretKey = kDefaultSecretKey;
  if (cfg.S3.AccessKey.empty() || cfg.S3.SecretKey.empty()) {
    return std::unexpected(
        nyrda::Error("no S3 credentials: s3.access-key and s3.secret-key must both be set; run "
                     "'gateway setup' to "
                     "generate them"));
  }
  // Before telemetry, the satellite check or the framework start threads
  // that may read the environment.
  if (::setenv(s3::kAccessKeyEnv, cfg.S3.AccessKey.c_str(), 1) != 0 ||
      ::setenv(s3::kSecretKeyEnv, cfg.S3.SecretKey.c_str(), 1) != 0) {
    return std::unexpected(nyrda::Error(fmt::format("setenv: {}", std::strerror(errno))));
  }

  std::fputs("Starting Nyrda S3-compatible gateway!\n\n", stdout);
  std::fprintf(stdout, "Endpoint: %s\n", endpoint.c_str());
  std::fprintf(stdout, "Access key: %s\n", cfg.S3.AccessKey.c_str());
  std::fflush(stdout);

  Context ctx = process::Ctx(cmd);
  if (auto st = process::InitMetrics(ctx, nullptr, ""); !st) {
    log::L().Error("Failed to initialize telemetry batcher: " + st.error().Text());
  }

  auto check = [&]() -> Status {
    auto project = NY_TRY(cfg.openProject(ctx));
    BucketListOptions opts;
    opts.Direction = ListDirection::After;
    NY_RETURN_IF_ERROR(project.ListBuckets(ctx, &opts));
    // The check's project stays open (and idle) for the life of the process.
    static auto* kept = new libuplink::Project(std::move(project));
    (void)kept;
    return Ok();
  };
  if (auto st = check(); !st) {
    return std::unexpected(nyrda::Error(
        fmt::format("Failed to contact Satellite.\nPerhaps your configuration is invalid?\n{}",
                    st.error().Text())));
  }
  return cfg.Run(ctx);
}

cli::Command* Init() {
  State& s = S();
  s.root = std::make_shared<cli::Command>();
  cli::Command& root = *s.root;
  root.use = "gateway";
  root.short_help = "The Nyrda client-side S3 gateway";
  root.args = cli::OnlyValidArgs;

  const std::string defConf = fpath::ApplicationDir({"nyrda", "gateway"});
  const std::string defIdentity = fpath::ApplicationDir({"nyrda", "identity", "gateway"});
  cfgstruct::SetupFlag(log::L(), root, &s.confDir, "config-dir", defConf,
                       "main directory for gateway configuration");
  cfgstruct::SetupFlag(log::L(), root, &s.identityDir, "identity-dir", defIdentity,
                       "main directory for gateway identity credentials");
  auto defaults = cfgstruct::DefaultsFlag(root);

  auto run = root.AddCommand(Cmd("run", "Run the S3 gateway", cmdRun));
  auto setup = root.AddCommand(Cmd("setup", "Create a gateway config file", cmdSetup));
  setup->annotations["type"] = "setup";

  std::vector<cfgstruct::BindOpt> opts = {defaults, cfgstruct::ConfDir(s.confDir),
                                          cfgstruct::IdentityDir(s.identityDir)};
  cfgstruct::Bind(run->Flags(), &s.run, opts);
  cfgstruct::BindSetup(setup->Flags(), &s.setup, opts);
  return s.root.get();
}

}  // namespace nyrda::gateway
