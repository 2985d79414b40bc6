// A redis-server for tests: the one the test command started (its address in
// NYRDA_TEST_REDIS_ADDR), or else one started here on a free loopback port in
// a temporary directory and stopped (by its process id) when this is
// destroyed.
//
//   testsupport::RedisServer server;
//   ASSERT_FALSE(server.Addr().empty()) << "no redis-server";
//
// Thread safety: made and destroyed on one thread; Addr() from any.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testing/support/temp_dir.h"

namespace nyrda::testsupport {

class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // host:port, empty when no server could be started.
  const std::string& Addr() const { return addr_; }

 private:
  void Start();
  bool Alive();
  void Reap();

  std::string addr_;
  std::unique_ptr<TempDir> dir_;  // only for a server started here
  pid_t pid_ = -1;
};

}  // namespace nyrda::testsupport
