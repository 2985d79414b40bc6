// How the satellite sees whether a storage node is online: the node's
// address accepts a TCP connection within a short time. A stopped node
// refuses at once; a node that does not answer counts as offline once the
// time is up.
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <string>

namespace nyrda::testnet {

// address: "host:port" or "[v6 host]:port".
bool NodeReachable(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace nyrda::testnet
