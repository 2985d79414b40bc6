// The process frame: every command of the program runs through it.
//
// Exec adds the "version" command, merges the standard flags (debug endpoint,
// logging, telemetry) into every command, wraps each command's run handler
// and runs the command line. For each command that runs the wrapper opens the
// root monitoring task, merges config.yaml from the configuration directory,
// NYRDA_ environment variables and the flags (a flag given on the command
// line wins over the environment, the environment over the file, the file
// over the default), builds and installs the process logger, starts the
// debug endpoint, runs the command (optionally collecting a trace into
// debug.trace-out as an SVG picture) and turns a failure of the command into
// "Fatal error: <text>" on standard error and exit status 1. A failure the
// command-line layer reports (unknown command or flag, or an error of the
// frame's preparation) is printed with the usage and also ends with status 1.
//
// Thread safety: Exec runs on the main thread. Ctx may be called from any
// thread. The logger and the standard flags are set before a command runs
// and then only read.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/version/version.h"
#include "platform/cli/cli.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/log/log.h"
#include "platform/monitor/monitor.h"

namespace nyrda::process {

// "process error"
inline constexpr ErrorClass Error("process error");

// Runs the command tree with the program's arguments and ends the process
// (status 0 on success, 1 on any failure) after flushing the logger.
[[noreturn]] void Exec(cli::Command* root);
// As Exec with the given arguments (without the program name), returning
// the exit status instead of ending the process; a failed command still
// ends the process with status 1.
int ExecWithArgs(cli::Command* root, const std::vector<std::string>& args);

// The context of a running command, cancelled on SIGINT or SIGTERM (or a
// background one with that cancellation when the command is not running).
Context Ctx(cli::Command& cmd);

// The run handler of "version": prints VersionText of the build.
Status cmdVersion(cli::Command& cmd, const std::vector<std::string>& args);
// The lines "version" prints for the build information: the build kind,
// "Version: v1.2.3" when any number is set, "Build timestamp: 02 Jan 06
// 15:04 MST" (local zone) when the time is set, "Git commit: <hash>" when
// there is one.
std::string VersionText(const version::Info& info);

// True when the path can be examined, false when it does not exist; any
// other failure stops the program.
bool fileExists(const std::string& path);

// The process-wide standard flags (debug endpoint, logging, telemetry and
// the monitoring's OOM log path).
cli::FlagSet& StandardFlags();
struct StandardValues {
  std::string debug_addr;
  log::LevelValue log_level{log::Level::Warn};
  bool log_development = false;
  bool log_caller = false;
  bool log_stack = false;
  std::string log_encoding;
  std::string log_output;
  std::chrono::nanoseconds metrics_interval{0};
  std::string metrics_addr;
  std::string metrics_app;
  std::string metrics_app_suffix;
};
// The values the standard flags write into.
StandardValues& Standard();

// Builds the process logger from the logging flags.
Result<log::Logger> newLogger();
// Serves the debug endpoint at debug.addr on a task of its own for the rest
// of the process; a listen failure is returned.
Status initDebug(const log::Logger& logger, monitor::Registry& registry);
// The address the debug endpoint listens on, once started.
std::optional<std::string> DebugAddress();

// An override value for the configuration file writer: a value shown with
// its text form, or null (std::nullopt inside) for "the flag's own value".
using Override = std::optional<std::string>;
using Overrides = std::map<std::string, Override>;

// Writes config.yaml with an entry for every flag but the setup-only ones.
Status SaveConfigWithAllDefaults(cli::FlagSet& flags, const std::string& outfile,
                                 const Overrides& overrides);
// With save_all_defaults false, flags that are neither annotated user,
// changed, nor overridden are left out instead of commented out.
Status saveConfig(cli::FlagSet& flags, const std::string& outfile, const Overrides& overrides,
                  bool save_all_defaults);
// The text saveConfig writes (without writing it).
std::string ConfigText(cli::FlagSet& flags, const Overrides& overrides, bool save_all_defaults);

// Starts telemetry for the life of ctx. registry nullptr: the default
// registry; an empty instance ID: the machine's default. Fails with
// "process error: telemetry disabled" when metrics.addr is empty or
// metrics.interval is zero (or negative).
Status InitMetrics(const Context& ctx, monitor::Registry* registry, const std::string& instance_id);
// Stops every telemetry sender InitMetrics started and joins it. Exec calls
// it once the command has returned.
void StopMetrics();

}  // namespace nyrda::process
