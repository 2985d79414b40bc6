// A program with nested commands on the process frame, run by the tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "internal/fpath/fpath.h"
#include "internal/memory/size.h"
#include "pkg/cfgstruct/cfgstruct.h"
#include "pkg/process/process.h"

using namespace nyrda;

namespace {

// The scope for this program's monitoring; Show opens its "work" task on it.
monitor::Scope& mon = monitor::Package("testprog");

// Held by Config under the name "Server", so its one field becomes the flag server.address, the
// name Show looks up.
struct ServerConfig {
  std::string Address;
  void Describe(cfgstruct::Walker& w) {
    w.Field("Address", Address, R"(help:"address to serve S3 api over" default:"127.0.0.1:7777")");
  }
};

// Describe pairs each field with a name and a tag string holding its help text and default. A new
// setting needs both a member and a line in Describe, or Bind never learns of it.
struct Config {
  bool NonInteractive = false;
  ServerConfig Server;
  memory::Size SegmentSize;
  int MinThreshold = 0;
  std::chrono::nanoseconds Timeout{};
  std::string Dir;
  std::string APIKey;
  void Describe(cfgstruct::Walker& w) {
    w.Field("NonInteractive", NonInteractive,
            R"(help:"disable interactive mode" default:"false" setup:"true")");
    w.Record("Server", Server);
    w.Field("SegmentSize", SegmentSize, R"(help:"the size of a segment in bytes" default:"64MiB")");
    // This field has two defaults, 29 and 4, instead of one, so the value Show prints without a
    // flag depends on the defaults option that main passes to Bind.
    w.Field(
        "MinThreshold", MinThreshold,
        R"(help:"the minimum pieces required to recover a segment. k." releaseDefault:"29" devDefault:"4")");
    w.Field("Timeout", Timeout, R"(help:"timeout for request" default:"0h0m20s")");
    w.Field("Dir", Dir, R"(help:"S3 generic server config path" default:"$CONFDIR/s3")");
    w.Field("APIKey", APIKey,
            R"(help:"the api key to use for the satellite" noprefix:"true" default:"")");
  }
};

// The commands that run Show share runCfg, so it prints the same struct whichever of them was
// chosen. The setup command is bound to setupCfg and leaves runCfg alone.
Config runCfg, setupCfg;
std::string confDir, identityDir;

// Prints one key=value pair per line for the tests to match. The timeout comes out as a count of
// nanoseconds: the default of 20 seconds prints as 20000000000.
Status Show(cli::Command& cmd, const std::vector<std::string>& args) {
  Context ctx = process::Ctx(cmd);
  auto task = mon.Task(ctx, "work");
  std::cout << "server.address=" << runCfg.Server.Address << "\n"
            << "segment-size=" << runCfg.SegmentSize.Int64() << "\n"
            << "min-threshold=" << runCfg.MinThreshold << "\n"
            << "timeout=" << runCfg.Timeout.count() << "\n"
            << "dir=" << runCfg.Dir << "\n"
            << "changed.server.address=" << cmd.Flags().Changed("server.address") << "\n";
  for (const auto& a : args) std::cout << "arg=" << a << "\n";
  log::L().Info("show ran");
  std::cout.flush();
  return task.Done(Ok());
}

Status Setup(cli::Command& cmd, const std::vector<std::string>&) {
  process::Overrides o;
  o["api-key"] = std::string("generated-key");
  // An entry that holds no value at all, which is distinct from an entry holding an empty string.
  o["timeout"] = std::nullopt;
  ::mkdir(confDir.c_str(), 0700);
  return process::SaveConfigWithAllDefaults(cmd.Flags(), confDir + "/config.yaml", o);
}

// A metrics failure is only logged, and serving goes on. The debug line must be printed and
// flushed before the wait, since a parent reading through a pipe would otherwise not see it while
// the program runs.
Status Serve(cli::Command& cmd, const std::vector<std::string>&) {
  Context ctx = process::Ctx(cmd);
  auto st = process::InitMetrics(ctx, nullptr, "test-instance");
  if (!st) log::L().Errorf("Failed to initialize telemetry batcher: {}", st.error().Text());
  std::cout << "debug=" << process::DebugAddress().value_or("") << std::endl;
  ctx.WaitUntilDone();
  std::cout << "stopped" << std::endl;
  return Ok();
}

std::shared_ptr<cli::Command> Cmd(std::string use, std::string short_help, cli::RunE run,
                                  std::string type = "") {
  auto c = std::make_shared<cli::Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->run_e = std::move(run);
  // Without a type the annotation key stays absent rather than present and empty.
  if (!type.empty()) c->annotations["type"] = type;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  cli::SetProgramArgs(std::vector<std::string>(argv, argv + argc));
  auto root = std::make_shared<cli::Command>();
  root->use = "testprog";
  root->short_help = "A test program";
  root->args = cli::OnlyValidArgs;
  std::string defConf = fpath::ApplicationDir({"nyrda", "testprog"});
  cfgstruct::SetupFlag(log::L(), *root, &confDir, "config-dir", defConf,
                       "main directory for configuration");
  cfgstruct::SetupFlag(log::L(), *root, &identityDir, "identity-dir", defConf + "/identity",
                       "main directory for identity credentials");
  auto defaults = cfgstruct::DefaultsFlag(*root);

  auto run = root->AddCommand(Cmd("run", "Show the configuration", Show));
  auto setup = root->AddCommand(Cmd("setup", "Write a config file", Setup, "setup"));
  root->AddCommand(Cmd("helper", "A helper", Show, "helper"));
  root->AddCommand(Cmd("serve", "Serve until a signal", Serve));
  root->AddCommand(
      Cmd("fail", "Fail", [](cli::Command&, const std::vector<std::string>&) -> Status {
        return std::unexpected(Error("it failed"));
      }));
  auto nested = root->AddCommand(Cmd("group", "A group", nullptr));
  nested->run_e = nullptr;
  // Typed "setup" although it runs Show, so the annotation can be tested apart from what the
  // command does.
  nested->AddCommand(Cmd("inner", "Inner command", Show, "setup"));

  std::vector<cfgstruct::BindOpt> opts = {defaults, cfgstruct::ConfDir(confDir),
                                          cfgstruct::IdentityDir(identityDir)};
  cfgstruct::Bind(run->Flags(), &runCfg, opts);
  cfgstruct::BindSetup(setup->Flags(), &setupCfg, opts);
  // This must follow the AddCommand calls on the group, because only commands already in the list
  // get flags.
  for (auto& c : nested->Commands()) cfgstruct::Bind(c->Flags(), &runCfg, opts);
  // Here helper is picked out by name; run was bound above, while serve and fail get no
  // configuration flags.
  for (auto& c : root->Commands())
    if (c->Name() == "helper") cfgstruct::Bind(c->Flags(), &runCfg, opts);
  process::Exec(root.get());
}
