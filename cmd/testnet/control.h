// The testnet program's control commands, one per line on standard input,
// each answered by one line on standard output:
//
//   stop-node <i>  start-node <i>  stop-satellite  start-satellite
//
// answered "ok <command>" or "error <command>: <reason>". The end of
// standard input ends the commands, not the network.
//
// Thread safety: RunControl runs on its own thread, the only one that
// touches the network while it runs.
#pragma once

#include <string>

#include "testing/testnet/network.h"

namespace nyrda::testnet {

// One command; the answer line without its line end.
std::string RunCommand(Network& net, const std::string& line);

// Reads commands from fd until its end or until stopFd becomes readable.
void RunControl(Network& net, int fd, int stopFd);

}  // namespace nyrda::testnet
