/*
 * Exercises the loopback helpers against real sockets on 127.0.0.1. The HTTP test runs its own
 * one-connection server on a second thread, so both the bytes sent and the reply handed back can
 * be compared exactly. The other tests cover the failure results, a listener that stays silent and
 * a datagram receiver. Ports come from the kernel, from FreePort or from the helper objects, never
 * from a fixed number.
 */
#include "testing/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/support/free_port.h"

namespace nyrda::testsupport {
namespace {

TEST(HttpGet, SendsOneRequestAndReadsToTheEnd) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port; getsockname below writes that
  // port back into a for the client to use.
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the thread starts lets the kernel queue a connection that arrives ahead of
  // accept.
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string request;
  std::jthread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    char buf[1024];
    // TCP may deliver the head in pieces, so reading goes on until the blank line that ends it, or
    // until the peer closes or a read fails.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    (void)!::write(c, resp.data(), resp.size());
    ::close(c);
  });
  std::string resp = HttpGet(ntohs(a.sin_port), "/stats?x=1");
  // The server thread writes request by reference; joining it first makes the comparison below
  // free of a race.
  server.join();
  ::close(ls);
  EXPECT_EQ(request, "GET /stats?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(resp, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(HttpBody(resp), "hi");
  EXPECT_EQ(HttpBody("no head end"), "");
}

TEST(HttpGet, NothingListening) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(HttpGet(static_cast<uint16_t>(port), "/"), "");
}

TEST(ConnectLoopback, ConnectsOrGivesMinusOne) {
  SilentListener l;
  ASSERT_TRUE(l.Ok());
  int fd = ConnectLoopback(l.Port());
  ASSERT_GE(fd, 0);
  // The byte goes into the kernel's buffers, so the write succeeds although nobody reads it.
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  int port = FreePort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(ConnectLoopback(static_cast<uint16_t>(port)), -1);
}

TEST(SilentListener, HoldsAPortAndNeverAnswers) {
  SilentListener l;
  ASSERT_TRUE(l.Ok());
  EXPECT_EQ(l.Address(), "127.0.0.1:" + std::to_string(l.Port()));
  // The port is in use.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
  // A connection is queued; nothing is ever sent on it.
  s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{s, POLLIN, 0};
  // Zero means the 20 ms ran out with no event; data or a close from the other side would make
  // poll return 1.
  EXPECT_EQ(::poll(&p, 1, 20), 0);
  ::close(s);
}

TEST(UdpSink, ReceivesDatagrams) {
  UdpSink sink;
  ASSERT_TRUE(sink.Ok());
  EXPECT_EQ(sink.Address(), "127.0.0.1:" + std::to_string(sink.Port()));
  // Nothing has been sent yet, so the wait runs out and gives nullopt.
  EXPECT_EQ(sink.Receive(std::chrono::milliseconds(1)), std::nullopt);

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sink.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 4);
  ::close(s);
  // The datagram waits in the sink's socket buffer, so closing the sender beforehand does not lose
  // it.
  EXPECT_EQ(sink.Receive(std::chrono::seconds(10)), "ping");
}

}  // namespace
}  // namespace nyrda::testsupport
