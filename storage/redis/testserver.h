// A redis-server for tests: the one the test command started (its address in
// NYRDA_TEST_REDIS_ADDR), or else one started here on a free loopback port in
// a temporary directory and stopped (by its process id) when this is destroyed.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nyrda::redis::testing {

class TestServer {
 public:
  TestServer() {
    if (const char* a = std::getenv("NYRDA_TEST_REDIS_ADDR"); a && *a) {
      addr_ = a;
      return;
    }
    char tmpl[] = "/tmp/redis_test_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    // A free port may be taken by another process before the server binds it;
    // then the server exits and another port is tried.
    for (int attempt = 0; attempt < 5 && addr_.empty(); ++attempt) Start();
  }
  ~TestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Reap();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // host:port, empty when no server could be started.
  const std::string& Addr() const { return addr_; }

  static int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

 private:
  void Start() {
    int port = FreePort();
    std::string ports = std::to_string(port);
    std::vector<std::string> args = {"redis-server", "--port", ports, "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir_,
                                     "--logfile", dir_ + "/redis.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Wait until it accepts connections, as long as it runs.
    for (int i = 0; i < 200 && Alive(); ++i) {
      if (CanConnect(port)) {
        // Still running once connected: the port is its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Alive()) addr_ = "127.0.0.1:" + ports;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Reap();
    }
  }

  // True while the started server runs; reaps it once it has ended.
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  void Reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  static bool CanConnect(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  std::string addr_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace nyrda::redis::testing
