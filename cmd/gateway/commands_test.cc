// The gateway program as a process: setup (non-interactive and with answers
// on a terminal), its refusals, and run's checks before it serves; the
// monitoring of the operations run builds the gateway with.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/gateway/flags.h"
#include "internal/version/version.h"
#include "pkg/process/process.h"
#include "platform/monitor/monitor.h"
#include "testing/support/free_port.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_dir.h"

namespace nyrda::gateway {
namespace {

namespace fs = std::filesystem;

// status is the exit code, or -1 when the program did not exit by itself, for example when a
// signal killed it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the gateway program with args and exactly env (plus PATH and HOME);
// input goes to its standard input, a pipe or, with terminal, a
// pseudo-terminal that is also its standard output.
Outcome RunGateway(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& input = "",
                   bool terminal = false) {
  int errPipe[2], outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  EXPECT_EQ(pipe(errPipe), 0);
  int master = -1;
  pid_t pid;
  if (terminal) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(inPipe), 0);
    pid = fork();
  }
  if (pid == 0) {
    if (!terminal) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(NYRDA_GATEWAY_PROGRAM)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(errPipe[1]);
  int outFd = master;
  if (!terminal) {
    close(outPipe[1]);
    close(inPipe[0]);
    outFd = outPipe[0];
    if (!input.empty()) {
      EXPECT_EQ(write(inPipe[1], input.data(), input.size()), ssize_t(input.size()));
    }
    close(inPipe[1]);
  } else if (!input.empty()) {
    EXPECT_EQ(write(master, input.data(), input.size()), ssize_t(input.size()));
  }
  Outcome o;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {  // a terminal's master reads EIO once the child is gone
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, size_t(n));
    }
  }
  close(outFd);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of an uncommented "key: value" line of config.yaml (quotes
// removed), or "<absent>".
std::string ConfigValue(const std::string& text, const std::string& key) {
  // The key must start the line, so "# api-key: x" does not match "api-key". A quoted value loses
  // its first and last character, and escapes inside the quotes stay as they are.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ": ", 0) != 0) continue;
    std::string v = line.substr(key.size() + 2);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "<absent>";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int port = testsupport::FreePort();
  EXPECT_GT(port, 0) << "no free loopback port";
  return port;
}

class GatewayProgram : public ::testing::Test {
 protected:
  testsupport::TempDir root_{"gateway-test-"};
  std::string dir_ = root_.Join("a/b/conf");
};

TEST_F(GatewayProgram, SetupNonInteractiveWritesAnOwnerOnlyConfiguration) {
  auto o = RunGateway({"setup", "--config-dir", dir_, "--non-interactive", "--s3.access-key",
                       "given-access", "--api-key", "the-api-key"},
                      {{"NYRDA_S3_SECRET_KEY", "from-the-environment"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(root_.Join("a")), 0700u);
  EXPECT_EQ(Mode(dir_ + "/config.yaml"), 0600u);
  const std::string text = ReadFile(dir_ + "/config.yaml");
  EXPECT_EQ(ConfigValue(text, "s3.access-key"), "given-access");
  const std::string secret = ConfigValue(text, "s3.secret-key");
  EXPECT_NE(secret, "from-the-environment");
  EXPECT_GE(secret.size(), 20u);
  EXPECT_LE(secret.size(), 28u);
  EXPECT_EQ(ConfigValue(text, "api-key"), "the-api-key");
  EXPECT_EQ(text.find("non-interactive"), std::string::npos);
  EXPECT_EQ(text.find("config-dir"), std::string::npos);
  EXPECT_NE(ConfigValue(text, "# defaults"), "<absent>");
  EXPECT_EQ(o.out.find(secret), std::string::npos);
  EXPECT_EQ(o.err.find(secret), std::string::npos);
}

TEST_F(GatewayProgram, SetupRefusesAnExistingConfiguration) {
  fs::create_directories(dir_);
  auto first = RunGateway({"setup", "--config-dir", dir_, "--non-interactive"}, {});
  ASSERT_EQ(first.status, 0) << first.err << "an existing directory without config.yaml is used";
  const std::string before = ReadFile(dir_ + "/config.yaml");
  // The directory is named in its absolute, cleaned form however it was given.
  for (const std::string& given : {dir_, dir_ + "/../conf/./", fs::relative(dir_).string()}) {
    auto again = RunGateway({"setup", "--config-dir", given, "--non-interactive"}, {});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Fatal error: gateway configuration already exists (" + dir_ + ")\n"),
              std::string::npos)
        << given << ": " << again.err;
    EXPECT_EQ(ReadFile(dir_ + "/config.yaml"), before);
  }
}

TEST_F(GatewayProgram, SetupInteractiveTakesTheAnswers) {
  auto o = RunGateway({"setup", "--config-dir", dir_}, {},
                      "[::1]:7000\nkey-1\nmy words\nmy words\n", true);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Pick satellite to use:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Your S3 Gateway is configured and ready to use!"), std::string::npos)
      << o.out;
  const std::string text = ReadFile(dir_ + "/config.yaml");
  EXPECT_EQ(ConfigValue(text, "satellite-addr"), "[::1]:7000");
  EXPECT_EQ(ConfigValue(text, "api-key"), "key-1");
  EXPECT_EQ(ConfigValue(text, "enc.key"), "my words");
  EXPECT_NE(ConfigValue(text, "s3.access-key"), "<absent>");
  EXPECT_EQ(Mode(dir_ + "/config.yaml"), 0600u);
}

TEST_F(GatewayProgram, SetupInteractiveRefusalsWriteNothing) {
  struct Case {
    std::string input;
    bool terminal;
    std::string text;
  } cases[] = {
      {"7\n", true, "Fatal error: gateway setup error: Satellite address cannot be one character"},
      {"\n\n", true, "Fatal error: gateway setup error: API key cannot be empty"},
      {"\nkey\none\ntwo\n", true,
       "Fatal error: gateway setup error: encryption passphrases doesn't match"},
      {"\nkey\nwords\nwords\n", false, "Fatal error: gateway setup error: "},
  };
  for (const auto& c : cases) {
    auto o = RunGateway({"setup", "--config-dir", dir_}, {}, c.input, c.terminal);
    EXPECT_EQ(o.status, 1) << c.input;
    EXPECT_NE(o.err.find(c.text), std::string::npos) << c.input << ": " << o.err;
    EXPECT_FALSE(fs::exists(dir_ + "/config.yaml")) << c.input;
    EXPECT_TRUE(fs::exists(dir_)) << "the directory made by setup stays";
  }
}

TEST_F(GatewayProgram, RunRefusesEmptyCredentials) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/config.yaml") << "";
  auto o = RunGateway({"run", "--config-dir", dir_, "--s3.access-key", "only-access"}, {});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "") << "nothing is printed before the check";
  for (const char* word : {"gateway setup", "s3.access-key", "s3.secret-key"}) {
    EXPECT_NE(o.err.find(word), std::string::npos) << word << " in " << o.err;
  }
}

TEST_F(GatewayProgram, RunChecksTheAddressAndTheSatellite) {
  const std::map<std::string, std::string> env = {{"NYRDA_S3_ACCESS_KEY", "access-one"},
                                                  {"NYRDA_S3_SECRET_KEY", "secret-two-never-shown"},
                                                  {"NYRDA_ENC_KEY", "passphrase-never-shown"},
                                                  {"NYRDA_API_KEY", "apikey-never-shown"}};
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/config.yaml") << "";
  auto noPort = RunGateway({"run", "--config-dir", dir_, "--server.address", "7777"}, env);
  EXPECT_EQ(noPort.status, 1);
  EXPECT_EQ(noPort.out, "");
  EXPECT_NE(noPort.err.find("address 7777: missing port in address"), std::string::npos)
      << noPort.err;

  const int port = ClosedPort();
  auto o = RunGateway({"run", "--config-dir", dir_, "--server.address", ":" + std::to_string(port),
                       "--satellite-addr", "127.0.0.1:" + std::to_string(ClosedPort()),
                       "--log.level", "debug", "--metrics.addr", ""},
                      env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Starting Nyrda S3-compatible gateway!\n\nEndpoint: 127.0.0.1:" +
                       std::to_string(port) + "\nAccess key: access-one\n");
  EXPECT_NE(
      o.err.find(
          "Fatal error: Failed to contact Satellite.\nPerhaps your configuration is invalid?\n"),
      std::string::npos)
      << o.err;
  for (const char* secret :
       {"secret-two-never-shown", "passphrase-never-shown", "apikey-never-shown"}) {
    EXPECT_EQ(o.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(o.err.find(secret), std::string::npos) << secret << " in " << o.err;
  }
}

TEST_F(GatewayProgram, RunWithASatelliteThatDoesNotAnswer) {
  // Connections are taken in by the kernel and never answered.
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.Ok());
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/config.yaml") << "";
  auto o = RunGateway(
      {"run", "--config-dir", dir_, "--server.address", "127.0.0.1:" + std::to_string(ClosedPort()),
       "--satellite-addr", silent.Address(), "--metrics.addr", ""},
      {{"NYRDA_S3_ACCESS_KEY", "access"}, {"NYRDA_S3_SECRET_KEY", "secret"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(
      o.err.find(
          "Fatal error: Failed to contact Satellite.\nPerhaps your configuration is invalid?\n"),
      std::string::npos)
      << o.err;
}

TEST_F(GatewayProgram, HelpShowsNoConfiguredSecret) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/config.yaml")
      << "s3.secret-key: \"configured-secret\"\nenc.key: \"configured-words\"\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "--help"}, {"--help"}, {"setup", "--help"}}) {
    auto with = args;
    with.insert(with.end(), {"--config-dir", dir_});
    auto o = RunGateway(with, {{"NYRDA_API_KEY", "env-api-key"}});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* secret : {"configured-secret", "configured-words", "env-api-key"}) {
      EXPECT_EQ(o.out.find(secret), std::string::npos) << secret;
    }
  }
}

// The program is a release build (this test program, which links no build
// texts, is a development one): its version, build time and commit.
TEST_F(GatewayProgram, VersionPrintsTheBuildInformation) {
  auto o = RunGateway({"version"}, {});
  EXPECT_EQ(o.status, 0) << o.err;
  if (!NYRDA_GATEWAY_RELEASE) {
    EXPECT_EQ(o.out, "Development build\n");
    return;
  }
  std::istringstream lines(o.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << o.out;
  EXPECT_EQ(got[0], "Release build");
  EXPECT_EQ(got[1].rfind("Version: v", 0), 0u) << got[1];
  EXPECT_EQ(got[2].rfind("Build timestamp: ", 0), 0u) << got[2];
  ASSERT_EQ(got[3].rfind("Git commit: ", 0), 0u) << got[3];
  const std::string hash = got[3].substr(12);
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
}

// A release build binds the release defaults unless `--defaults dev` is
// given: in the help texts and in the file that setup writes.
TEST_F(GatewayProgram, ReleaseDefaultsUnlessDevIsGiven) {
  if (!NYRDA_GATEWAY_RELEASE) GTEST_SKIP() << "a development build of the program";
  struct Case {
    std::vector<std::string> defaults;
    std::string name, satellite, minThreshold;
  } cases[] = {
      {{}, "release", "127.0.0.1:7777", "29"},
      {{"--defaults", "dev"}, "dev", "127.0.0.1:10000", "4"},
      {{"--defaults=release"}, "release", "127.0.0.1:7777", "29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> help = {"run", "--help"};
    help.insert(help.end(), c.defaults.begin(), c.defaults.end());
    auto h = RunGateway(help, {});
    ASSERT_EQ(h.status, 0) << h.err;
    // The flag's own default is the build's; the bound defaults follow it.
    EXPECT_NE(h.out.find("'dev' or 'release' (default \"release\")"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("the address to use for the satellite (default \"" + c.satellite + "\")"),
              std::string::npos)
        << h.out;

    const std::string dir = root_.Join(c.name + std::to_string(c.defaults.size()));
    std::vector<std::string> setup = {"setup", "--config-dir", dir, "--non-interactive"};
    setup.insert(setup.end(), c.defaults.begin(), c.defaults.end());
    auto s = RunGateway(setup, {});
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string text = ReadFile(dir + "/config.yaml");
    const std::string defaults = c.defaults.empty() ? "# defaults" : "defaults";
    EXPECT_EQ(ConfigValue(text, defaults), c.name) << text;
    EXPECT_EQ(ConfigValue(text, "# satellite-addr"), c.satellite);
    EXPECT_EQ(ConfigValue(text, "# rs.min-threshold"), c.minThreshold);
  }
}

TEST(GatewayOperations, AreMonitored) {
  GatewayFlags cfg;
  cli::FlagSet fs;
  ASSERT_TRUE(cfgstruct::TryBind(fs, &cfg, false,
                                 {cfgstruct::UseDevDefaults(), cfgstruct::ConfDir("/conf")}));
  cfg.Client.Client.SatelliteAddr = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_FALSE(cfg.NewGateway(Context::Background()));

  std::map<std::string, double> seen;
  for (const auto& v : monitor::Registry::Default().Values()) {
    if (v.scope == "cmd/gateway")
      seen[v.name + " " + v.field.substr(0, v.field.find('.'))] += v.value;
  }
  for (const std::string func : {"NewGateway", "openProject"}) {
    EXPECT_EQ(seen[func + " calls"], 1) << func;
    EXPECT_EQ(seen[func + " errors"], 1) << func;
  }
}

}  // namespace
}  // namespace nyrda::gateway
