// The command runner.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/version/version.h"
#include "pkg/process/process.h"
#include "platform/config/config.h"
#include "platform/format/format.h"
#include "platform/monitor/trace.h"
#include "platform/sync/mutex.h"

namespace nyrda::process {

namespace {

monitor::Scope& mon = monitor::Package("pkg/process");

// ------------------------------------------------------------ running contexts

struct Contexts {
  sync::Mutex contextMtx;
  // Holds an entry only while the command's handler runs; the key is the command's address.
  std::map<cli::Command*, Context> contexts NY_GUARDED_BY(contextMtx);
};
Contexts& Ctxs() {
  static auto* c = new Contexts();  // never destroyed
  return *c;
}

// ------------------------------------------------------------ signals
//
// One process-lifetime watcher thread receives SIGINT and SIGTERM through a
// self-pipe and hands each signal to every context Ctx made since the last
// one, which it then forgets; a signal with nobody waiting takes the
// system's default action.

struct Signals {
  sync::Mutex mu;
  // Each function is called for at most one signal, because the watcher takes the whole list away
  // before calling any of them.
  std::vector<context::CancelFunc> waiting NY_GUARDED_BY(mu);
  // Made under mu before the watcher starts, then only read.
  int pipe_fds[2] = {-1, -1};
  bool started NY_GUARDED_BY(mu) = false;
};
Signals& Sig() {
  static auto* s = new Signals();  // never destroyed
  return *s;
}

// Runs as a signal handler, so it does no more than write one byte to the pipe; locking or logging
// here could deadlock. errno is restored because the interrupted code may be about to read it.
void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(Sig().pipe_fds[1], &b, 1);
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

void WatchSignals() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(Sig().pipe_fds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a real read error ends the watcher thread.
    if (n <= 0) return;
    int signo = b;
    std::vector<context::CancelFunc> waiting;
    {
      sync::MutexLock g(Sig().mu);
      // The list is swapped out so that the cancel functions run without the lock, and a context
      // made meanwhile waits for the next signal.
      waiting.swap(Sig().waiting);
    }
    // Nobody is left to tell, typically on a second Ctrl-C after the first has cancelled
    // everything. The default action is restored and the signal raised again, which ends the
    // process.
    if (waiting.empty()) {
      ::signal(signo, SIG_DFL);
      ::raise(signo);
      continue;
    }
    for (auto& cancel : waiting) {
      log::StdPrintf("Got a signal from the OS: {}", format::Quote(SignalName(signo)));
      cancel();
    }
  }
}

void NotifySignals(context::CancelFunc cancel) {
  auto& s = Sig();
  sync::MutexLock g(s.mu);
  if (!s.started) {
    // If the pipe cannot be made, cancel is dropped and started stays false, so the next call
    // tries again. The handlers go in only after the pipe exists, since OnSignal writes to it.
    if (::pipe2(s.pipe_fds, O_CLOEXEC) != 0) {
      log::StdPrintf("failed to watch signals: {}", std::strerror(errno));
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread(WatchSignals).detach();  // process-lifetime worker
    s.started = true;
  }
  // Re-arm the handlers a former signal without waiters may have reset.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Lets the kernel resume many interrupted system calls instead of failing them with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  s.waiting.push_back(std::move(cancel));
}

// ------------------------------------------------------------ helpers

[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Runs fn when the scope ends, on early returns too. It does not run when the process leaves
// through _exit.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

// Repeats short and interrupted writes until all data is out. The caller keeps ownership of fd.
Status WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(nyrda::Error(fmt::format("write: {}", std::strerror(errno))));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// ------------------------------------------------------------ the wrapper

Status RunWrapped(cli::Command& cmd, const std::vector<std::string>& args, const cli::RunE& inner,
                  const std::string& trace_out, Context ctx, const monitor::Task& task) {
  config::Reader reader;
  reader.SetEnvPrefix("NYRDA");
  NY_RETURN_IF_ERROR(reader.BindFlags(cmd.Flags()));

  std::string cfg_file;
  if (cli::Flag* dir = cmd.Flags().Lookup("config-dir"); dir && !dir->value->String().empty()) {
    std::string expanded = config::ExpandEnv(dir->value->String());
    cfg_file = (std::filesystem::path(expanded) / "config.yaml").string();
    auto type = cmd.annotations.find("type");
    bool setup = type != cmd.annotations.end() && type->second == "setup";
    // A "setup" command may run before config.yaml exists: cfg_file is then cleared, so nothing is
    // read and no "loaded from" line appears. Other commands go to ReadFile even if the file is
    // absent.
    if (!setup || fileExists(cfg_file)) {
      NY_RETURN_IF_ERROR(reader.ReadFile(cfg_file));
    } else {
      cfg_file.clear();
    }
  }

  // Values from the environment and the file are set exactly as given; flags
  // given on the command line and defaults keep the values they already have,
  // so a size of 1500 stays 1500.
  std::vector<std::string> bad_value_keys, no_flag_keys;
  for (const auto& key : reader.AllKeys()) {
    cli::Flag* f = cmd.Flags().Lookup(key);
    // A key that matches no flag does not stop the command; it is remembered and reported later.
    if (!f) {
      no_flag_keys.push_back(key);
      continue;
    }
    auto got = reader.Get(key);
    if (got.source == config::Source::Flag || got.source == config::Source::Default) continue;
    if (got.source == config::Source::None) {
      bad_value_keys.push_back(key);
      continue;
    }
    // The changed mark is put back after Set, so a value from the file or the environment does not
    // pass for one given on the command line.
    bool changed = f->changed;
    if (!f->value->Set(got.value)) bad_value_keys.push_back(key);
    f->changed = changed;
  }

  // There is no logger before this point, which is why bad keys were collected in lists above
  // instead of being logged at once.
  auto logger = NY_TRY(newLogger());

  if (!cfg_file.empty()) {
    std::string shown = cfg_file;
    std::error_code ec;
    auto abs = std::filesystem::absolute(cfg_file, ec);
    // Failing to make the path absolute affects only the message; the path as given is shown.
    if (ec) {
      logger.Debug("unable to resolve path", log::String("error", ec.message()));
    } else {
      shown = abs.lexically_normal().string();
    }
    logger.Info("Configuration loaded from: " + shown);
  }

  auto restore_global = log::ReplaceGlobals(logger);
  auto restore_std = log::RedirectStdLog(logger);
  // Undoes the two redirections in reverse order, after a sync, on every return from here on.
  ScopeExit closing{[&] {
    (void)logger.Sync();
    restore_std();
    restore_global();
  }};

  auto type = cmd.annotations.find("type");
  // Commands of type "helper" stay silent about unknown keys, but bad values are reported for them
  // too.
  if (type == cmd.annotations.end() || type->second != "helper") {
    for (const auto& k : no_flag_keys) logger.Infof("Invalid configuration file key: {}", k);
  }
  for (const auto& k : bad_value_keys)
    logger.Infof("Invalid configuration file value for key: {}", k);

  auto debug = initDebug(logger, monitor::Registry::Default());
  if (!debug) logger.Error("failed to start debug endpoints", log::Err(debug.error()));

  Status result = Ok();
  // Makes ctx visible to Ctx(cmd) for as long as the handler runs. The lock is not held around
  // inner, because inner may call Ctx, which takes the same mutex.
  auto run = [&] {
    {
      sync::MutexLock g(Ctxs().contextMtx);
      Ctxs().contexts.insert_or_assign(&cmd, ctx);
    }
    result = inner(cmd, args);
    sync::MutexLock g(Ctxs().contextMtx);
    Ctxs().contexts.erase(&cmd);
  };
  if (!trace_out.empty()) {
    // The trace file is opened before the command runs, so a path that cannot be written fails
    // before any work is done.
    int fd = ::open(trace_out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return std::unexpected(
          nyrda::Error(fmt::format("open {}: {}", trace_out, std::strerror(errno))));
    // run is executed inside the collector and leaves the command's outcome in result.
    auto spans = monitor::CollectSpans(monitor::Registry::Default(), task.GetSpan().id, run);
    Status w = WriteAll(fd, monitor::SpansSVG(spans));
    // A failed write or close of the trace is only logged; it does not change the command's
    // result.
    Status c = Ok();
    if (::close(fd) != 0)
      c = std::unexpected(
          nyrda::Error(fmt::format("close {}: {}", trace_out, std::strerror(errno))));
    auto both = errs::Combine(w, c);
    if (!both) logger.Error("failed to write svg", log::Err(both.error()));
  } else {
    run();
  }
  StopMetrics();

  // A failing command ends the process right here. _exit skips destructors, including closing
  // above, so stderr and the logger are flushed by hand. The user sees the short text, while the
  // detail goes to the debug log.
  if (!result) {
    std::fprintf(stderr, "Fatal error: %s\n", result.error().Text().c_str());
    std::fflush(stderr);
    logger.Debugf("Fatal error: {}", result.error().Detail());
    (void)logger.Sync();
    ::_exit(1);
  }
  return Ok();
}

// Walks the command tree, children first, and replaces each run_e with a wrapper that calls
// RunWrapped. A command with only a plain run handler stops the program, since its errors could
// not be reported.
void cleanup(cli::Command* cmd) {
  for (const auto& child : cmd->Commands()) cleanup(child.get());
  if (cmd->annotations.count("cli.help-command")) return;  // the library's own
  if (cmd->run && !cmd->run_e)
    Stop(
        fmt::format("command {} has a plain run handler; give it an error-returning run handler "
                    "(run_e) instead",
                    format::Quote(cmd->Name())));
  if (!cmd->run_e) return;
  // The flag added below doubles as the mark of a wrapped command, so a second pass over the same
  // tree does not wrap it twice.
  if (cmd->Flags().Lookup("debug.trace-out")) return;  // already wrapped
  // The flag stores a raw pointer to this string; the shared pointer captured by the wrapper keeps
  // it alive for as long as the handler exists.
  auto trace_out = std::make_shared<std::string>();
  cmd->Flags().StringVar(trace_out.get(), "debug.trace-out", "",
                         "If set, a path to write a process trace SVG to");
  cli::RunE inner = std::move(cmd->run_e);
  cmd->run_e = [inner, trace_out](cli::Command& c, const std::vector<std::string>& args) -> Status {
    Context ctx = Context::Background();
    auto task = mon.Task(ctx, "root");
    return task.Done(RunWrapped(c, args, inner, *trace_out, ctx, task));
  };
}

}  // namespace

// Only ENOENT counts as absent. Other stat errors, such as a directory that may not be searched,
// end the process with status 1 instead of being taken for a missing file.
bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  std::string err = fmt::format("stat {}: {}", path, std::strerror(errno));
  log::StdPrintf("failed to check for file existence: {}", err);
  std::_Exit(1);
}

// Gives a cancellable child of the running command's context, or of the background context when
// cmd is not running. Each call registers a new cancel function, so every context made this way is
// cancelled by the next SIGINT or SIGTERM.
Context Ctx(cli::Command& cmd) {
  sync::MutexLock g(Ctxs().contextMtx);
  Context base = Context::Background();
  if (auto it = Ctxs().contexts.find(&cmd); it != Ctxs().contexts.end()) base = it->second;
  auto [ctx, cancel] = context::WithCancel(base);
  NotifySignals(cancel);
  return ctx;
}

std::string VersionText(const version::Info& b) {
  std::string out = b.Release ? "Release build\n" : "Development build\n";
  // Version 0.0.0 counts as unset and gets no line.
  if (b.Version.Major || b.Version.Minor || b.Version.Patch)
    out += "Version: " + b.Version.String() + "\n";
  if (!b.Timestamp.IsZero()) {
    // "02 Jan 06 15:04 MST" in the local time zone, English month names.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(b.Timestamp.UnixSeconds());
    struct tm tm {};
    localtime_r(&t, &tm);
    // tm_year counts from 1900, so 2024 is stored as 124 and printed as 24. Adding 100 before the
    // second remainder keeps years before 1900 from printing as negative.
    out += fmt::format("Build timestamp: {:02d} {} {:02d} {:02d}:{:02d} {}\n", tm.tm_mday,
                       kMonths[tm.tm_mon % 12], ((tm.tm_year + 1900) % 100 + 100) % 100, tm.tm_hour,
                       tm.tm_min, tm.tm_zone ? tm.tm_zone : "");
  }
  if (!b.CommitHash.empty()) out += "Git commit: " + b.CommitHash + "\n";
  return out;
}

Status cmdVersion(cli::Command& cmd, const std::vector<std::string>&) {
  auto& out = cmd.OutOrStdout();
  out << VersionText(version::Build());
  out.flush();
  return Ok();
}

int ExecWithArgs(cli::Command* root, const std::vector<std::string>& args) {
  bool has_version = false;
  for (const auto& c : root->Commands())
    if (c->Name() == "version") has_version = true;
  // A version command the program already has is kept. The added one is of type "setup", so it
  // works without a config.yaml.
  if (!has_version) {
    auto v = std::make_shared<cli::Command>();
    v->use = "version";
    v->short_help = "output the version's build information, if any";
    v->run_e = cmdVersion;
    v->annotations["type"] = "setup";
    root->AddCommand(v);
  }
  auto exe = ExecutablePath();
  cli::MousetrapHelpText =
      "This is a command line tool.\n\nThis needs to be run from a Command Prompt.\n";
  if (exe) {
    cli::MousetrapHelpText += fmt::format("Try running \"{} help\" for more information\n", *exe);
    root->use = *exe;
  }
  cli::CommandLine().AddFlagSet(StandardFlags());
  // Wrapping comes after the version command is added, so that it is wrapped too, and before
  // Execute, which runs the handlers.
  cleanup(root);
  auto st = root->Execute(args);
  return st ? 0 : 1;
}

void Exec(cli::Command* root) {
  auto args = cli::ProgramArgs();
  // The first argument is the program's own name, not one for the command.
  if (!args.empty()) args.erase(args.begin());
  int code = ExecWithArgs(root, args);
  (void)log::L().Sync();
  // _exit below runs no exit handlers and flushes no streams, so buffered output would be lost
  // without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace nyrda::process
