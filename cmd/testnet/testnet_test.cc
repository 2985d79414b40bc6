// Runs the testnet program, talks to its satellite and stops it with SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/piecestore_client.h"
#include "testing/support/status_matchers.h"
#include "testing/support/temp_dir.h"
#include "testing/testnet/network.h"

namespace nyrda::testnet {
namespace {

// Owns one child process and the test's ends of its two pipes. It can be moved but not copied,
// since two owners would kill and close the same things twice.
struct Program {
  pid_t pid = -1;
  FILE* out = nullptr;
  FILE* in = nullptr;  // the program's standard input
  bool reaped = false;
  Program() = default;
  Program(Program&& o) noexcept : pid(o.pid), out(o.out), in(o.in), reaped(o.reaped) {
    // Leaves the source with nothing to do in its destructor, so only the new owner ends the
    // process and closes the streams.
    o.pid = -1;
    o.out = nullptr;
    o.in = nullptr;
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // A test that stops early must not leave the program running (it holds
  // the test's standard error open).
  ~Program() {
    // Once the process has been waited for, the system may give its number to another process, so
    // a reaped pid must not be signalled. Any test that calls waitpid itself has to set reaped.
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) fclose(out);
    if (in != nullptr) fclose(in);
  }
  // Sends one control command and gives the answer line.
  std::string Command(const std::string& line) {
    fputs((line + "\n").c_str(), in);
    // A stream on a pipe is fully buffered; without the flush the command would stay here while
    // fgets waits for its answer.
    fflush(in);
    char buf[1024];
    // An empty answer means the program closed its output, since a real answer has at least its
    // line end.
    if (fgets(buf, sizeof buf, out) == nullptr) return "";
    std::string answer(buf);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // Gives the exit status, or -1 when a signal killed the program instead of it shutting down by
  // itself.
  int Terminate() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The pipe fds carries the program's output to the test, and ins carries commands the other way.
Program StartProgram(const std::vector<std::string>& args) {
  int fds[2], ins[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(pipe(ins), 0);
  Program p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(fds[1], 1);
    dup2(ins[0], 0);
    // The child drops every original end once descriptors 0 and 1 are in place. If it kept the
    // write end of its own input, it would never see the end of that input.
    close(fds[0]);
    close(fds[1]);
    close(ins[0]);
    close(ins[1]);
    std::vector<char*> argv{const_cast<char*>(NYRDA_TESTNET_PROGRAM)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process.
    _exit(127);
  }
  // With the parent's copy of the write end closed, reading reports the end of output as soon as
  // the program is gone.
  close(fds[1]);
  close(ins[0]);
  p.out = fdopen(fds[0], "r");
  p.in = fdopen(ins[1], "w");
  return p;
}

// The "name: value" lines the program prints before it serves.
std::multimap<std::string, std::string> ReadBanner(FILE* out) {
  // A multimap, because storage-node appears once for each node.
  std::multimap<std::string, std::string> lines;
  char buf[512];
  while (fgets(buf, sizeof buf, out) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Splits at the first colon followed by a space, so the colon before a port stays in the
    // value.
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    lines.emplace(line.substr(0, colon), line.substr(colon + 2));
    // The data line is the last one printed before serving; another read would block, as the
    // program stays alive with its output open.
    if (line.rfind("data: ", 0) == 0) break;
  }
  return lines;
}

TEST(TestnetProgram, ServesUntilTerminated) {
  auto p = StartProgram({"--nodes", "3", "--api-key", "demo-key"});
  ASSERT_GT(p.pid, 0);
  auto banner = ReadBanner(p.out);
  ASSERT_EQ(banner.count("satellite"), 1u);
  EXPECT_EQ(banner.find("api-key")->second, "demo-key");
  EXPECT_EQ(banner.count("storage-node"), 3u);

  // The client needs an identity of its own for the TLS connection to the satellite.
  auto ident = NewTestIdentity();
  ASSERT_TRUE(ident);
  auto tls = NewUplinkTLSOptions(*ident);
  ASSERT_TRUE(tls);
  auto ch = grpc::CreateChannel(banner.find("satellite")->second,
                                (*tls)->DialUnverifiedIDOption().Credentials);
  auto meta = pb::NewMetainfoClient(ch);
  ::metainfo::ListSegmentsRequest req;
  auto ok = meta->ListSegments(Context::Background(), req, Network::APIKeyCallOptions("demo-key"));
  EXPECT_OK(ok);
  // The same request on the same channel with another key, so only the key can explain the
  // refusal.
  auto refused =
      meta->ListSegments(Context::Background(), req, Network::APIKeyCallOptions("other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), int(grpc::StatusCode::UNAUTHENTICATED));

  // No --dir was given, so this is the temporary directory, which must be gone after a normal
  // stop.
  std::string dir = banner.find("data")->second;
  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
  p.reaped = true;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(access(dir.c_str(), F_OK) == 0) << "temporary directory left behind: " << dir;
}

TEST(TestnetProgram, RefusesABadNodeCount) {
  // The count is refused before any server starts, so the program ends without a signal and there
  // is no banner to read.
  auto p = StartProgram({"--nodes", "0"});
  ASSERT_GT(p.pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
  p.reaped = true;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(TestnetProgram, KeepsItsNetworkInADataDirectoryAndTakesCommands) {
  testsupport::TempDir root("testnet-program-");
  const std::string dir = root.Join("net");
  std::multimap<std::string, std::string> first;
  {
    // The inner block ends the first program before the second one opens the same directory.
    auto p = StartProgram({"--nodes", "2", "--dir", dir});
    first = ReadBanner(p.out);
    ASSERT_EQ(first.count("api-key"), 1u);
    EXPECT_EQ(p.Command("stop-node 1"), "ok stop-node 1");
    EXPECT_EQ(p.Command("start-node 1"), "ok start-node 1");
    EXPECT_EQ(p.Command("stop-satellite"), "ok stop-satellite");
    EXPECT_EQ(p.Command("start-satellite"), "ok start-satellite");
    // In turn: an index beyond the two nodes, a missing index, one that is no number, an unknown
    // command and a surplus word. Each answer must repeat the command as sent, and the following
    // answers show that the program carries on after an error.
    for (const char* bad :
         {"stop-node 7", "stop-node", "stop-node x", "jump", "stop-satellite now"}) {
      EXPECT_EQ(p.Command(bad).rfind(std::string("error ") + bad + ": ", 0), 0u) << bad;
    }
    EXPECT_EQ(p.Terminate(), 0);
  }
  auto p = StartProgram({"--nodes", "2", "--dir", dir});
  auto again = ReadBanner(p.out);
  // Neither run was given --api-key, so an equal key can only come from the directory.
  EXPECT_EQ(again.find("api-key")->second, first.find("api-key")->second);
  EXPECT_EQ(again.find("satellite-id")->second, first.find("satellite-id")->second);
  // The end of the commands does not stop the network.
  fclose(p.in);
  // Keeps the destructor from closing the stream a second time.
  p.in = nullptr;
  EXPECT_EQ(p.Terminate(), 0);
  EXPECT_EQ(access(dir.c_str(), F_OK), 0) << "a given directory is kept";
}

}  // namespace
}  // namespace nyrda::testnet
