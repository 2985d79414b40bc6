/*
 * Implements small loopback sockets for tests: a client connection, a one-shot HTTP GET, a
 * listener that doesn't accept and a UDP receiver. The two classes bind port 0 and read the chosen
 * port back; it stays 0 if a step fails, which is what their Ok() tests.
 */
#include "testing/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nyrda::testsupport {

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string HttpGet(uint16_t port, std::string_view path) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // "Connection: close" makes the server end the stream, which is what ends the read loop below.
  std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A short write shows up as a wrong answer, which the test checks.
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string HttpBody(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  // Skips the 4 bytes of the blank-line marker. Only the first one counts, so a body may contain
  // the same sequence.
  return response.substr(end + 4);
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The descriptor stays open here and is closed by the destructor.
    return;
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

UdpSink::UdpSink() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
}

UdpSink::~UdpSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UdpSink::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> UdpSink::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  // Gives nullopt on a timeout (0) and on an error (-1) alike.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // Larger than any UDP datagram, so none is cut short.
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, which is distinct from nullopt.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace nyrda::testsupport
