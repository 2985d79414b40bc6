/*
 * Turns lines of text into start and stop calls on the test network and prints one answer for each
 * non-empty line. RunControl waits for input and for the stop descriptor together and gathers
 * bytes until a newline completes a command. RunCommand then parses that line, calls the network
 * and puts the outcome into words.
 */
#include "cmd/testnet/control.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace nyrda::testnet {

std::string RunCommand(Network& net, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto answer = [&](const Status& st) {
    return st ? "ok " + line : "error " + line + ": " + st.error().Text();
  };
  if (cmd == "stop-node" || cmd == "start-node") {
    long long i = -1;
    std::string rest;
    // The number is read as signed so that -1 is refused here and does not become a huge index in
    // the cast to size_t.
    if (!(in >> i) || (in >> rest) || i < 0) return "error " + line + ": want a node number";
    return answer(cmd == "stop-node" ? net.StopNode(size_t(i)) : net.StartNode(size_t(i)));
  }
  std::string rest;
  if (in >> rest) return "error " + line + ": unexpected argument";
  if (cmd == "stop-satellite") return answer(net.StopSatellite());
  if (cmd == "start-satellite") return answer(net.StartSatellite());
  return "error " + line + ": unknown command";
}

void RunControl(Network& net, int fd, int stopFd) {
  std::string buf;
  char chunk[512];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the input, so a stop wins over commands still waiting to be read.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    buf.append(chunk, size_t(got));
    size_t nl;
    // One read may bring several commands or part of one: after "stop-node 1\nstart" the first
    // runs and "start" stays in buf for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string out = RunCommand(net, line) + "\n";
      std::fputs(out.c_str(), stdout);
      // Standard output is block-buffered on a pipe, so without the flush a caller waiting for its
      // answer could hang.
      std::fflush(stdout);
    }
  }
}

}  // namespace nyrda::testnet
