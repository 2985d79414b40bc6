// Talking to a server of the test on this machine's loopback address.
//
//   std::string resp = testsupport::HttpGet(srv->Port(), "/stats");
//   // resp is the whole answer: status line, headers, blank line, body
//
//   testsupport::SilentListener busy;               // a port in use that never answers
//   StartServer("127.0.0.1:" + std::to_string(busy.Port()));   // fails: address in use
//
//   testsupport::UdpSink sink;                      // bound to 127.0.0.1:<free port>
//   StartSender(sink.Address());
//   auto datagram = sink.Receive(std::chrono::seconds(10));
//
//   int fd = testsupport::ConnectLoopback(server->Port());   // raw bytes of the test's own
//   ASSERT_GE(fd, 0);                                         // making; the caller closes fd
//
// HttpGet sends one "GET path HTTP/1.1" with "Connection: close" to
// 127.0.0.1:port and reads until the server closes; it gives "" when nothing
// accepts the connection. The caller parses the answer.
//
// ConnectLoopback gives a connected TCP socket (close-on-exec, with
// TCP_NODELAY so that each write goes out as the test wrote it), or -1 when
// nothing accepts the connection.
//
// Thread safety: HttpGet and ConnectLoopback from any thread; a SilentListener or UdpSink belongs
// to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nyrda::testsupport {

// A connection to 127.0.0.1:port that the caller owns and closes; -1 when
// none could be made.
int ConnectLoopback(uint16_t port);

// The raw answer to a GET of path from the server on 127.0.0.1:port.
std::string HttpGet(uint16_t port, std::string_view path);

// The part of an HTTP answer after the blank line that ends its head.
std::string HttpBody(const std::string& response);

// A TCP socket listening on a free loopback port that never accepts: the
// port is in use, and a client's connection is queued but never answered.
// Closed when destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // True when the socket listens.
  bool Ok() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP socket bound to a free loopback port, closed when destroyed.
class UdpSink {
 public:
  UdpSink();
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  // True when the socket is bound.
  bool Ok() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", what a sender is given.
  std::string Address() const;
  // The next datagram, or nullopt when none arrives within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nyrda::testsupport
