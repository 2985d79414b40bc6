#include "testing/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/support/free_port.h"

extern char** environ;

namespace nyrda::testsupport {

namespace {

bool canConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

RedisServer::RedisServer() {
  if (const char* a = std::getenv("NYRDA_TEST_REDIS_ADDR"); a && *a) {
    addr_ = a;
    return;
  }
  dir_ = std::make_unique<TempDir>("redis_test_");
  // A free port may be taken by another process before the server binds it;
  // then the server exits and another port is tried.
  for (int attempt = 0; attempt < 5 && addr_.empty(); ++attempt) Start();
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    Reap();
  }
}

void RedisServer::Start() {
  int port = FreePort();
  std::string ports = std::to_string(port);
  std::string dir = dir_->String();
  std::vector<std::string> args = {
      "redis-server", "--port", ports,   "--bind", "127.0.0.1", "--save",          "",
      "--appendonly", "no",     "--dir", dir,      "--logfile", dir + "/redis.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // Wait until it accepts connections, as long as it runs.
  for (int i = 0; i < 200 && Alive(); ++i) {
    if (canConnect(port)) {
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
bool RedisServer::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void RedisServer::Reap() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace nyrda::testsupport
