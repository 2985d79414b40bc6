// The standard flags every command has, and the logger built from them.
#include <cstdlib>

#include "pkg/process/process.h"
#include "platform/monitor/environment.h"

#ifndef NYRDA_TELEMETRY_DEFAULT_HOST
// Must stay a string literal, since Standards wraps it in std::string and appends the port, giving
// "localhost:9000" by default. The #ifndef lets the build define another host.
#define NYRDA_TELEMETRY_DEFAULT_HOST "localhost"
#endif

namespace nyrda::process {

namespace {

// Trailing slashes are cut first, so "/opt/prog/" gives "prog". The loop keeps the last character,
// so "/" and "//" both end as "/", and an empty path gives ".".
std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return p.empty() ? "." : p;
  std::string last = p.substr(slash + 1);
  return last.empty() ? "/" : last;
}

// The flags hold pointers into values, so both must live at one fixed address for as long as the
// flags are used.
struct Standards {
  cli::FlagSet flags{"standard"};
  StandardValues values;
  Standards() {
    using namespace std::chrono_literals;
    auto& v = values;
    flags.StringVar(&v.debug_addr, "debug.addr", "127.0.0.1:0",
                    "address to listen on for debug endpoints");
    flags.Var(std::make_unique<cli::ValueOf<log::LevelValue>>(&v.log_level), "log.level",
              "the minimum log level to log");
    flags.BoolVar(&v.log_development, "log.development", false,
                  "if true, set logging to development mode");
    flags.BoolVar(&v.log_caller, "log.caller", false,
                  "if true, log function filename and line number");
    flags.BoolVar(&v.log_stack, "log.stack", false, "if true, log stack traces");
    flags.StringVar(&v.log_encoding, "log.encoding", "console",
                    "configures log encoding. can either be 'console' or 'json'");
    flags.StringVar(&v.log_output, "log.output", "stderr", "can be stdout, stderr, or a filename");
    flags.DurationVar(&v.metrics_interval, "metrics.interval", 1min,
                      "how frequently to send up telemetry");
    flags.StringVar(&v.metrics_addr, "metrics.addr",
                    std::string(NYRDA_TELEMETRY_DEFAULT_HOST) + ":9000",
                    "address to send telemetry to");
    // args[0] is read only when there is one. A program started as "/usr/bin/prog" gets the
    // default name "prog", one without arguments an empty name.
    auto args = cli::ProgramArgs();
    flags.StringVar(&v.metrics_app, "metrics.app", args.empty() ? "" : LastElement(args[0]),
                    "application name for telemetry identification");
    flags.StringVar(&v.metrics_app_suffix, "metrics.app-suffix", "-dev", "application suffix");
    // The monitoring's own flag: where out-of-memory notices are looked for.
    flags.StringVar(&monitor::OOMLogPath(), "monitor.oom-log", "/var/log/kern.log",
                    "path to the kernel log searched for out-of-memory notices");
  }
};

// Built on the first call; the language lets one thread construct a local static while others
// wait.
Standards& S() {
  static auto* s = new Standards();  // never destroyed
  return *s;
}

}  // namespace

cli::FlagSet& StandardFlags() { return S().flags; }
StandardValues& Standard() { return S().values; }

Result<log::Logger> newLogger() {
  const auto& v = Standard();
  log::Config c;
  c.level = v.log_level.Get();
  c.development = v.log_development;
  // The flags switch a feature on while the config fields switch it off, hence the negation: with
  // log.caller at false, disable_caller is true.
  c.disable_caller = !v.log_caller;
  c.disable_stacktrace = !v.log_stack;
  c.encoding = v.log_encoding;
  c.encoder.message_key = "M";
  c.encoder.level_key = "L";
  const char* notime = std::getenv("NYRDA_LOG_NOTIME");
  // Unset and empty both keep the time key. Every other value, even "0", blanks it.
  c.encoder.time_key = (notime && *notime) ? "" : "T";
  c.encoder.name_key = "N";
  c.encoder.caller_key = "C";
  c.encoder.stacktrace_key = "S";
  c.encoder.line_ending = "\n";
  c.output_paths = {v.log_output};
  c.error_output_paths = {v.log_output};
  // A bad flag value surfaces here: log.encoding "xml" makes Build fail, and the caller gets that
  // error.
  return c.Build();
}

}  // namespace nyrda::process
