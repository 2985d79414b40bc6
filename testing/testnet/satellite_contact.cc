/*
 * Tests whether a TCP connection to an address can be opened in time, by trying each resolved
 * address with a non-blocking connect until one succeeds.
 */
#include "testing/testnet/satellite_contact.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/cfgstruct/hostport.h"

namespace nyrda::testnet {
namespace {

bool ConnectWithin(const addrinfo& ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool up = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, int(timeout.count()));
    } while (n < 0 && errno == EINTR);
    // poll also reports a refused connection as ready, so SO_ERROR tells whether the connect
    // succeeded.
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return up;
}

}  // namespace

bool NodeReachable(const std::string& address, std::chrono::milliseconds timeout) {
  auto split = cfgstruct::SplitHostPort(address);
  if (!split || split->first.empty()) return false;
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names do not resolve.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool up = false;
  // The timeout applies per address: at 250 ms, a host with two silent addresses takes about 500
  // ms.
  for (addrinfo* ai = res; ai != nullptr && !up; ai = ai->ai_next) up = ConnectWithin(*ai, timeout);
  ::freeaddrinfo(res);
  return up;
}

}  // namespace nyrda::testnet
