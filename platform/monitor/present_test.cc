/*
 * Starts a real server on the loopback address over a small registry and checks the pages as a
 * client receives them, head included. The registry is filled first, the pages are then fetched
 * one by one, and the server is stopped before the texts are judged.
 */
#include "platform/monitor/present.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nyrda::monitor {
namespace {

// Returns the raw answer, status line and headers included, or "" when the connection fails. The
// request asks for "Connection: close", because the read loop ends only when the server closes.
std::string Get(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Present, Pages) {
  Registry reg;
  Scope& s = reg.Package("pkg/x");
  s.CounterNamed("hits").Inc(3);
  s.CounterNamed("odd\xff").Inc(1);  // not UTF-8
  auto t = s.TaskNoContext("Put");
  t.Fail(Error("bad"));
  // Port 0 lets the system pick a free port, which Port() then reports.
  auto srv = http::Server::Listen("127.0.0.1:0", HTTPHandler(reg));
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string stats = Get((*srv)->Port(), "/stats");
  std::string funcs = Get((*srv)->Port(), "/funcs");
  std::string json = Get((*srv)->Port(), "/json");
  std::string index = Get((*srv)->Port(), "/");
  std::string missing = Get((*srv)->Port(), "/nope");
  (*srv)->Stop();
  EXPECT_NE(stats.find("pkg/x hits value 3\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("pkg/x Put calls 1\n"), std::string::npos) << stats;
  EXPECT_NE(funcs.find("[pkg/x] Put"), std::string::npos) << funcs;
  EXPECT_EQ(json.rfind("HTTP/1.1 200", 0), 0u) << json;
  EXPECT_NE(json.find("\"field\":\"value\""), std::string::npos) << json;
  // The lone byte ff is no UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  EXPECT_NE(json.find("\"odd\xef\xbf\xbd\""), std::string::npos) << json;
  EXPECT_NE(index.find("stats"), std::string::npos);
  EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace nyrda::monitor
