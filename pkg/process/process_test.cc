/*
 * Tests the process frame in two ways. The ProcessTest cases start a separate test program through
 * Child, because a failing command ends its process and signals, exit status and both output
 * streams can only be judged from outside. They write a config.yaml into a fresh directory, run
 * the program with --config-dir pointing there and compare what it printed. The later cases call
 * the config writer, Ctx, telemetry, Exec and version text directly; they share the process-wide
 * standard flag values, so a case that changes one must put it back.
 */
#include "pkg/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/memory/size.h"
#include "pkg/cfgstruct/cfgstruct.h"
#include "platform/telemetry/packet.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_dir.h"

// POSIX leaves this declaration to the program. Child copies the parent's environment from it.
extern char** environ;

namespace nyrda::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process running the test program.
class Child {
 public:
  // Starts the program at NYRDA_PROCESS_TESTPROG with its standard output and error connected to
  // two pipes that the parent reads. All strings are prepared before the fork, so the child only
  // has to build pointer arrays.
  Child(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    int out[2], err[2];
    // Close-on-exec drops the original pipe descriptors at execve. The copies that dup2 makes at 1
    // and 2 do not inherit the flag, so the program keeps just those.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string s = *e;
      // Frame settings from the shell that runs the tests would override config.yaml and change
      // results, so they are not passed on. rfind with position 0 is a prefix test.
      if (s.rfind("NYRDA_", 0) == 0) continue;
      envs.push_back(s);
    }
    // Appended after the filter, so the NYRDA_ variables a test asks for do get through.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    args.insert(args.begin(), NYRDA_PROCESS_TESTPROG);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // These arrays only point into args and envs, which must stay unchanged until execve. Both
      // need a closing null pointer.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
      // from the parent; 127 is the status shells use for a command that was not found.
      _exit(127);
    }
    // The parent must give up its write ends. While it held one, read would never report end of
    // file and Wait would not return.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // Covers a test that leaves early through an ASSERT while the program still runs. The kill comes
  // first, since Wait blocks until the pipes close.
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Reads standard output until a line is complete (or the time passes).
  std::string ReadLine(std::chrono::milliseconds timeout = 20s) {
    // Fixed once, so output that arrives in small pieces cannot stretch the total wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search starts at linePos_ because outText_ keeps everything read so far for Out().
      auto nl = outText_.find('\n', linePos_);
      if (nl != std::string::npos) {
        std::string line = outText_.substr(linePos_, nl - linePos_);
        linePos_ = nl + 1;
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Gives an empty string on timeout or once both streams are closed. An unfinished line stays
      // in outText_, and a later call can still complete it.
      if (left <= 0ms || !Pump(static_cast<int>(left.count()))) return "";
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Drains both pipes to end of file before waitpid: a program blocked on a full pipe would never
  // exit. The output is therefore complete when this returns.
  int Wait() {
    while (out_ >= 0 || err_ >= 0) Pump(-1);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Death by signal is mapped as shells do it: SIGKILL, number 9, gives 137, which cannot be
    // mistaken for the statuses 0 and 1 the tests expect.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  const std::string& Out() const { return outText_; }
  const std::string& Err() const { return errText_; }

 private:
  // Waits once for either stream and reads at most one buffer from each that is ready. False means
  // nothing is open, the time passed or poll failed; a negative timeout waits without limit.
  bool Pump(int timeout_ms) {
    pollfd p[2];
    int n = 0;
    // Closed streams are left out, so the index in p does not tell which stream an entry belongs
    // to. The descriptor is compared for that below.
    if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(p, n, timeout_ms) <= 0) return false;
    for (int i = 0; i < n; i++) {
      // A hang-up can be reported without POLLIN. It must still reach read, whose result of 0
      // closes the stream; skipping it would make Wait spin.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      bool is_out = p[i].fd == out_;
      if (r <= 0) {
        close(p[i].fd);
        (is_out ? out_ : err_) = -1;
      } else {
        (is_out ? outText_ : errText_).append(buf, static_cast<size_t>(r));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Keeps the destructor from signalling a process ID that was already reaped and that the system
  // may have given to another process.
  bool waited_ = false;
  int code_ = -1;
  std::string outText_, errText_;
  // Offset in outText_ of the first character ReadLine has not yet returned.
  size_t linePos_ = 0;
};

struct Result {
  int code;
  std::string out, err;
};

// Runs the program to its end. Out and Err may be copied only after Wait, which collects the rest
// of both streams.
Result RunProg(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Child c(std::move(args), std::move(env));
  int code = c.Wait();
  return {code, c.Out(), c.Err()};
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory inside the temporary one, so that a test may remove it and
    // have the program make it again.
    dir_ = tmp_.Path() / "config";
    // Each test starts with an existing directory but no config.yaml; WriteConfig adds one where
    // needed.
    fs::create_directories(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // program starts.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }
  std::string Dir() const { return dir_.string(); }
  // Puts the directory flag ahead of the command: {"run"} becomes {"--config-dir", dir, "run"}.
  // This also exercises flags given before the command name.
  std::vector<std::string> With(std::vector<std::string> a) {
    a.insert(a.begin(), {"--config-dir", Dir()});
    return a;
  }
  testsupport::TempDir tmp_{"proctest"};
  fs::path dir_;
};

// "version" must work without a configuration file and must not mind one being there.
TEST_F(ProcessTest, VersionWithAndWithoutConfig) {
  auto r = RunProg(With({"version"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Development build\n");
  WriteConfig("server.address: x:1\n");
  r = RunProg(With({"version"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Development build\n");
}

TEST_F(ProcessTest, RunWithoutConfigFails) {
  auto r = RunProg(With({"run"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: open " + Dir() + "/config.yaml: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Usage:\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, Precedence) {
  WriteConfig("server:\n  address: file:1\nsegment-size: 1500\n");
  // File, environment and flag all set the address here. The following runs take away the
  // strongest source one at a time.
  auto r = RunProg(With({"run", "--server.address=flag:1"}), {{"NYRDA_SERVER_ADDRESS", "env:1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("server.address=flag:1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("changed.server.address=1\n"), std::string::npos);
  r = RunProg(With({"run"}), {{"NYRDA_SERVER_ADDRESS", "env:1"}});
  EXPECT_NE(r.out.find("server.address=env:1\n"), std::string::npos) << r.out;
  // A value from the environment takes effect without marking the flag as changed; only the
  // command line did that above.
  EXPECT_NE(r.out.find("changed.server.address=0\n"), std::string::npos);
  // An empty variable counts as not set, so the file's value shows through instead of an empty
  // address.
  r = RunProg(With({"run"}), {{"NYRDA_SERVER_ADDRESS", ""}});
  EXPECT_NE(r.out.find("server.address=file:1\n"), std::string::npos) << r.out;
  // Sizes take effect exactly as given, from the file, the environment or a flag.
  EXPECT_NE(r.out.find("segment-size=1500\n"), std::string::npos) << r.out;
  r = RunProg(With({"run"}), {{"NYRDA_SEGMENT_SIZE", "12345678"}});
  EXPECT_NE(r.out.find("segment-size=12345678\n"), std::string::npos) << r.out;
  r = RunProg(With({"run", "--segment-size=1500"}));
  EXPECT_NE(r.out.find("segment-size=1500\n"), std::string::npos) << r.out;
  // Set by none of the three sources, so the default applies, placed under the chosen
  // configuration directory.
  EXPECT_NE(r.out.find("dir=" + Dir() + "/s3\n"), std::string::npos) << r.out;
  // Durations are printed in nanoseconds: 20 s is 20 * 10^9.
  EXPECT_NE(r.out.find("timeout=20000000000\n"), std::string::npos) << r.out;
}

// Neither an unknown key nor an unreadable value stops the command. "abc" is reported and
// min-threshold keeps its default of 4.
TEST_F(ProcessTest, InvalidKeysAndValues) {
  WriteConfig("bogus.key: 1\nmin-threshold: abc\n");
  auto r = RunProg(With({"run", "--log.level=info"}), {{"NYRDA_LOG_NOTIME", "1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("INFO\tInvalid configuration file key: bogus.key\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO\tInvalid configuration file value for key: min-threshold\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO\tConfiguration loaded from: " + Dir() + "/config.yaml\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("min-threshold=4\n"), std::string::npos) << r.out;
  // For "helper" the unknown key goes unreported while the bad value is still named.
  r = RunProg(With({"helper", "--log.level=info"}), {{"NYRDA_LOG_NOTIME", "1"}});
  EXPECT_EQ(r.err.find("Invalid configuration file key"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid configuration file value for key: min-threshold"),
            std::string::npos);
  // At the default level nothing is shown.
  r = RunProg(With({"run"}));
  // The messages are at INFO and the default level is Warn, so standard error stays empty.
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, LogEncodingsAndTime) {
  WriteConfig("");
  auto r = RunProg(With({"run", "--log.level=info", "--log.encoding=json"}),
                   {{"NYRDA_LOG_NOTIME", "1"}});
  // The whole line is matched, which also proves that NYRDA_LOG_NOTIME removed the time key.
  EXPECT_NE(r.err.find("{\"L\":\"INFO\",\"M\":\"show ran\"}\n"), std::string::npos) << r.err;
  r = RunProg(With({"run", "--log.level=info"}), {{"NYRDA_LOG_NOTIME", ""}});
  // The tab before INFO shows that a time field precedes the level: an empty NYRDA_LOG_NOTIME acts
  // like an unset one.
  EXPECT_NE(r.err.find("\tINFO\tshow ran\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("T"), 0u);  // a time stamp starts the line
  r = RunProg(With({"run", "--log.encoding=xml"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: no encoder registered for name \"xml\""), std::string::npos)
      << r.err;
  // The logger is built before the command runs, so a bad encoding leaves no command output.
  EXPECT_EQ(r.out, "");
  auto logfile = Dir() + "/out.log";
  r = RunProg(With({"run", "--log.level=info", "--log.output=" + logfile}),
              {{"NYRDA_LOG_NOTIME", "1"}});
  std::ifstream in(logfile);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("INFO\tshow ran\n"), std::string::npos) << ss.str();
}

TEST_F(ProcessTest, FailedCommand) {
  auto r = RunProg(With({"fail"}));
  EXPECT_EQ(r.code, 1);
  // The usage text is taken from the actual output, so this checks only that the error line comes
  // first and is directly followed by "Usage:".
  EXPECT_EQ(r.err, "Error: open " + Dir() + "/config.yaml: No such file or directory\n" +
                       r.err.substr(r.err.find("Usage:")));
  WriteConfig("");
  r = RunProg(With({"fail"}));
  EXPECT_EQ(r.code, 1);
  // Once the command itself has run and failed, the text is a single line without the usage.
  EXPECT_EQ(r.err, "Fatal error: it failed\n");
  // The fatal line goes to standard error even when the log is sent to a file.
  r = RunProg(With({"fail", "--log.output=" + Dir() + "/log.txt"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Fatal error: it failed\n");
}

TEST_F(ProcessTest, ParserFailuresExitOne) {
  auto r = RunProg(With({"nothing"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  r = RunProg(With({"version", "--bogus"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: unknown flag: --bogus\n"), std::string::npos) << r.err;
  r = RunProg(With({"--defaults=test", "version"}));
  EXPECT_EQ(r.code, 1);
  // This failure is printed bare: the full match leaves no room for an "Error: " prefix or the
  // usage.
  EXPECT_EQ(r.err, "unsupported defaults value \"test\"\n");
  // Without a command the program lists what it offers and succeeds.
  r = RunProg(With({}));
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Available Commands:"), std::string::npos);
}

TEST_F(ProcessTest, Defaults) {
  WriteConfig("");
  // Covers upper case, a flag before the command and the "=" form; the run below covers lower
  // case, a flag after the command and a separate value.
  auto r = RunProg(With({"--defaults=RELEASE", "run"}));
  EXPECT_NE(r.out.find("min-threshold=29\n"), std::string::npos) << r.out << r.err;
  r = RunProg(With({"run", "--defaults", "dev"}));
  EXPECT_NE(r.out.find("min-threshold=4\n"), std::string::npos) << r.out << r.err;
}

TEST_F(ProcessTest, Trace) {
  WriteConfig("");
  // The directory "missing" does not exist, so the trace file cannot be created. That has to fail
  // before the command starts, not after its work is done.
  auto r = RunProg(With({"run", "--debug.trace-out=" + Dir() + "/missing/t.svg"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: open " + Dir() + "/missing/t.svg: No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");  // the command did not run
  auto svg = Dir() + "/t.svg";
  // A nested command, to show that the trace flag reaches below the first level of the tree.
  r = RunProg(With({"group", "inner", "--debug.trace-out=" + svg}));
  EXPECT_EQ(r.code, 0) << r.err;
  std::ifstream in(svg);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("<svg"), std::string::npos);
  EXPECT_NE(ss.str().find("testprog.work"), std::string::npos) << ss.str();
}

TEST_F(ProcessTest, SetupWritesConfig) {
  // With the directory gone, the program has to create it before it can save the file.
  fs::remove_all(dir_);
  auto r = RunProg(With({"setup", "--log.level=info", "--server.address=h:5"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Your configuration is saved to: " + Dir() + "/config.yaml\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "config.yaml").c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves access to the owner alone, which matters as the
  // file holds the API key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir_ / "config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Every flag of the command but the setup-only ones, sorted, each with its
  // help text; given, overridden and user flags uncommented.
  const std::string want =
      "# the api key to use for the satellite\napi-key: \"generated-key\"\n\n"
      "# address to listen on for debug endpoints\n# debug.addr: \"127.0.0.1:0\"\n\n"
      "# If set, a path to write a process trace SVG to\n# debug.trace-out: \"\"\n\n"
      "# determines which set of configuration defaults to use. can either be 'dev' or 'release'\n"
      "# defaults: \"dev\"\n\n"
      "# S3 generic server config path\n# dir: \"" +
      Dir() +
      "/s3\"\n\n"
      "# help for setup\n# help: false\n\n"
      "# if true, log function filename and line number\n# log.caller: false\n\n"
      "# if true, set logging to development mode\n# log.development: false\n\n"
      "# configures log encoding. can either be 'console' or 'json'\n# log.encoding: "
      "\"console\"\n\n"
      "# the minimum log level to log\nlog.level: info\n\n"
      "# can be stdout, stderr, or a filename\n# log.output: \"stderr\"\n\n"
      "# if true, log stack traces\n# log.stack: false\n\n"
      "# address to send telemetry to\n# metrics.addr: \"localhost:9000\"\n\n"
      "# application name for telemetry identification\n# metrics.app: \"process_testprog\"\n\n"
      "# application suffix\n# metrics.app-suffix: \"-dev\"\n\n"
      "# how frequently to send up telemetry\n# metrics.interval: 1m0s\n\n"
      "# the minimum pieces required to recover a segment. k.\n# min-threshold: 4\n\n"
      "# path to the kernel log searched for out-of-memory notices\n"
      "# monitor.oom-log: \"/var/log/kern.log\"\n\n"
      "# the size of a segment in bytes\n# segment-size: 64.0 MiB\n\n"
      "# address to serve S3 api over\nserver.address: \"h:5\"\n\n"
      "# timeout for request\ntimeout: 20s\n\n";
  // An exact match, so a new standard flag or a changed default or help text must be entered in
  // want too, at its sorted place.
  EXPECT_EQ(text, want);
  // Read back by the next command.
  r = RunProg(With({"run"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("server.address=h:5\n"), std::string::npos) << r.out;
  // 64 MiB is 64 * 1024 * 1024 = 67108864. The file has this entry commented out, so the number
  // comes from the default.
  EXPECT_NE(r.out.find("segment-size=67108864\n"), std::string::npos) << r.out;
}

TEST_F(ProcessTest, ServeDebugTelemetryAndSignals) {
  WriteConfig("");
  testsupport::UdpSink udp;
  ASSERT_TRUE(udp.Ok());
  std::string metrics = udp.Address();

  // The 20ms interval brings the first datagram quickly, where the default would take a minute.
  // Debug level is needed for the two DEBUG lines checked at the end.
  Child c(With({"serve", "--log.level=debug", "--metrics.addr=" + metrics,
                "--metrics.interval=20ms", "--metrics.app=tp"}),
          {{"NYRDA_LOG_NOTIME", "1"}});
  std::string line = c.ReadLine();
  ASSERT_EQ(line.rfind("debug=127.0.0.1:", 0), 0u) << line << c.Err();
  std::string addr = line.substr(6);
  uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  auto get = [&](const std::string& path) { return testsupport::HttpGet(port, path); };
  std::string health = get("/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  // The body starts after the blank line that ends the headers, four characters long.
  EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "OK\n");
  std::string version = get("/version/");
  EXPECT_NE(version.find("{\"timestamp\":\"0001-01-01T00:00:00Z\",\"version\":{\"major\":0,"
                         "\"minor\":0,\"patch\":0}}\n"),
            std::string::npos)
      << version;
  std::string mon = get("/mon/stats");
  // "serve" is still running, so its root task has been entered exactly once.
  EXPECT_NE(mon.find("pkg/process root calls 1"), std::string::npos) << mon;
  std::string pprof = get("/debug/pprof/");
  EXPECT_NE(pprof.find("threads"), std::string::npos);
  // The command line page must not show the flags the program was started with.
  EXPECT_EQ(get("/debug/pprof/cmdline").find("--metrics.addr"), std::string::npos);
  EXPECT_EQ(get("/debug/pprof/profile").rfind("HTTP/1.1 501", 0), 0u);

  auto datagram = udp.Receive(std::chrono::seconds(20));
  ASSERT_TRUE(datagram);
  auto d = telemetry::packet::Decode(*datagram);
  ASSERT_TRUE(d);
  // The name sent is metrics.app joined with the default suffix "-dev".
  EXPECT_EQ(d->application, "tp-dev");
  EXPECT_EQ(d->instance, "test-instance");

  // SIGINT must cancel the command's context, not kill the program: the command still prints its
  // last line and exits with 0.
  c.Signal(SIGINT);
  EXPECT_EQ(c.ReadLine(), "stopped");
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  // The log is examined after Wait, when standard error has been read to its end.
  EXPECT_NE(c.Err().find("INFO\tGot a signal from the OS: \"interrupt\"\n"), std::string::npos)
      << c.Err();
  EXPECT_NE(c.Err().find("DEBUG\tdebug server listening on " + addr + "\n"), std::string::npos)
      << c.Err();
  EXPECT_NE(c.Err().find("DEBUG\tInitialized telemetry batcher with id = \"test-instance\"\n"),
            std::string::npos)
      << c.Err();
}

TEST_F(ProcessTest, DebugAddressInUse) {
  WriteConfig("");
  // Holds a port so that the program's own listen on it fails. The frame logs this at ERROR, which
  // passes the default level, and still runs the command.
  testsupport::SilentListener busy;
  ASSERT_TRUE(busy.Ok());
  auto r = RunProg(With({"run", "--debug.addr=" + busy.Address()}), {{"NYRDA_LOG_NOTIME", "1"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("ERROR\tfailed to start debug endpoints\t{\"error\":"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("server.address="), std::string::npos);
}

// ------------------------------------------------------------ in-process

struct Rec {
  memory::Size Size;
  std::chrono::nanoseconds D{};
  std::string Path;
  std::string Key;
  bool Hidden = false;
  // Each field stands for one case of the writer: a size, a duration without help, text that needs
  // escaping, a user flag and a setup-only flag.
  void Describe(cfgstruct::Walker& w) {
    w.Field("Size", Size, R"(help:"a size" default:"4KiB")");
    w.Field("D", D, R"(default:"1m")");
    // The tag is itself quoted: it yields C:\Users\x "q", and the writer has to escape the
    // backslashes and quotes again.
    w.Field("Path", Path, R"(help:"a path" default:"C:\\Users\\x \"q\"")");
    w.Field("Key", Key, R"(default:"" user:"true")");
    w.Field("Hidden", Hidden, R"(default:"false" setup:"true")");
  }
};

TEST(ConfigWriter, Text) {
  cli::FlagSet fs;
  Rec r;
  ASSERT_TRUE(cfgstruct::TryBind(fs, &r, true, {}));
  // A null override uncomments the entry but keeps the flag's own value, so "d" appears as 1m0s.
  auto all = ConfigText(fs, {{"d", std::nullopt}}, true);
  EXPECT_NE(all.find("# a size\n# size: 4.0 KiB\n\n"), std::string::npos) << all;
  EXPECT_NE(all.find("d: 1m0s\n\n"), std::string::npos) << all;
  EXPECT_NE(all.find("# a path\n# path: \"C:\\\\Users\\\\x \\\"q\\\"\"\n\n"), std::string::npos)
      << all;
  // The newline before "key" proves that the entry is not commented out, although nothing
  // overrides it.
  EXPECT_NE(all.find("\nkey: \"\"\n\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  cli::FlagSet fs2;
  Rec r2;
  ASSERT_TRUE(cfgstruct::TryBind(fs2, &r2, true, {}));
  auto some = ConfigText(fs2, {{"path", std::string("p")}}, false);
  // Without all defaults, only the user flag and the overridden one remain, sorted by name; size,
  // d and hidden are dropped.
  EXPECT_EQ(some, "key: \"\"\n\n# a path\npath: \"p\"\n\n");
}

TEST(ConfigWriter, WriteFailure) {
  cli::FlagSet fs;
  auto st = SaveConfigWithAllDefaults(fs, "/nonexistent-dir/config.yaml", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open /nonexistent-dir/config.yaml: No such file or directory");
}

TEST(Ctx, OneSignalCancelsEveryContext) {
  cli::Command cmd;
  cmd.use = "x";
  Context a = Ctx(cmd);
  Context b = Ctx(cmd);
  EXPECT_FALSE(a.Done());
  // Sent to the test process itself. Ctx must have installed its handling by now, or the default
  // action of SIGTERM would end the whole test run.
  kill(getpid(), SIGTERM);
  EXPECT_TRUE(a.WaitFor(20s));
  EXPECT_TRUE(b.WaitFor(20s));
  EXPECT_TRUE(context::Canceled().SameAs(a.Err().error()));
}

TEST(Metrics, Disabled) {
  // A reference to the process-wide values, so each changed one is saved and restored for the
  // tests that follow.
  auto& v = Standard();
  auto saved = v.metrics_addr;
  v.metrics_addr = "";
  auto st = InitMetrics(Context::Background(), nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "process error: telemetry disabled");
  v.metrics_addr = saved;
  auto interval = v.metrics_interval;
  // Zero and negative intervals meet the same check and must give the same error as an empty
  // address.
  for (auto off : {0s, -5s}) {
    v.metrics_interval = off;
    auto got = InitMetrics(Context::Background(), nullptr, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "process error: telemetry disabled");
  }
  v.metrics_interval = interval;
  EXPECT_EQ(v.metrics_addr, "localhost:9000");
  // The default name is the last path element of this test binary.
  EXPECT_EQ(v.metrics_app, "pkg_process_test");
}

TEST(Metrics, StopJoinsASenderWhoseContextNeverEnds) {
  // The background context never ends, so only the cancel kept with each sender can stop it. If
  // StopMetrics joined without cancelling, this test would hang.
  ASSERT_TRUE(InitMetrics(Context::Background(), nullptr, "stop-test"));
  ASSERT_TRUE(InitMetrics(Context::Background(), nullptr, "stop-test-2"));
  StopMetrics();  // returns only once both senders have ended
  StopMetrics();  // nothing left: a no-op
}

TEST(Exec, InProcessTwice) {
  auto root = std::make_shared<cli::Command>();
  root->use = "prog";
  int ran = 0;
  auto sub = std::make_shared<cli::Command>();
  sub->use = "sub";
  sub->annotations["type"] = "setup";
  sub->run_e = [&](cli::Command&, const std::vector<std::string>&) -> Status {
    ran++;
    return Ok();
  };
  root->AddCommand(sub);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  // No debug endpoint here: its server would outlive the test.
  auto saved_addr = Standard().debug_addr;
  auto saved_level = Standard().log_level;
  // Listening on this address fails, which does not keep the command from running. The Fatal level
  // set next hides the resulting ERROR line.
  Standard().debug_addr = "not-an-address";
  Standard().log_level = log::LevelValue(log::Level::Fatal);
  EXPECT_EQ(ExecWithArgs(root.get(), {"sub"}), 0);
  // The same tree goes through the frame again, so the "version" command and the merged flags from
  // the first call must not get in the way.
  EXPECT_EQ(ExecWithArgs(root.get(), {"sub"}), 0);
  EXPECT_EQ(ran, 2);
  // A parser failure returns 1 to the caller instead of ending the process, and err receives its
  // text.
  EXPECT_EQ(ExecWithArgs(root.get(), {"sub", "--nope"}), 1);
  EXPECT_NE(err.str().find("Error: unknown flag: --nope"), std::string::npos);
  EXPECT_EQ(ExecWithArgs(root.get(), {"version"}), 0);
  EXPECT_EQ(out.str(), "Development build\n");
  EXPECT_NE(sub->Flags().Lookup("debug.trace-out"), nullptr);
  // Later tests in this process read the same values.
  Standard().debug_addr = saved_addr;
  Standard().log_level = saved_level;
}

TEST(Version, Prints) {
  cli::Command cmd;
  std::ostringstream out;
  cmd.SetOut(&out);
  ASSERT_TRUE(cmdVersion(cmd, {}));
  EXPECT_EQ(out.str(), "Development build\n");

  const char* tz = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again, so that the local time in the text follows the new zone.
  tzset();
  // 1546300800 seconds is 2019-01-01 00:00 UTC, printed unshifted in this zone.
  auto release = version::FromBuildTexts("v0.11.2", "1546300800", "0123abcd", "true");
  ASSERT_TRUE(release);
  EXPECT_EQ(VersionText(*release),
            "Release build\nVersion: v0.11.2\nBuild timestamp: 01 Jan 19 00:00 UTC\n"
            "Git commit: 0123abcd\n");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // No commit hash this time: the build prints as a development one although the last argument is
  // again "true", and the "Git commit" line is left out. The version gains its "v" when printed.
  auto summer = version::FromBuildTexts("1.2.3", "1561939200", "", "true");  // 2019-07-01 00:00 UTC
  ASSERT_TRUE(summer);
  // Summer time in this zone is four hours behind UTC, so midnight on 1 July becomes 20:00 on 30
  // June.
  EXPECT_EQ(VersionText(*summer),
            "Development build\nVersion: v1.2.3\nBuild timestamp: 30 Jun 19 20:00 EDT\n");
  if (saved_tz)
    setenv("TZ", saved_tz->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace nyrda::process
