// testnet: a local network of one satellite and N storage nodes on loopback
// ports, for trying the gateway on one machine. It prints the satellite's
// address and an API key, then serves until SIGINT or SIGTERM, taking
// control commands on standard input meanwhile (control.h). Given --dir, the
// network keeps its identities, API key, pointers and pieces there.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "cmd/testnet/control.h"
#include "pkg/runtime/runtime.h"
#include "platform/cli/cli.h"
#include "testing/testnet/network.h"

namespace {

using namespace nyrda;

struct Flags {
  int nodes = 10;
  std::string dir;
  std::string apiKey;
  std::string host;
  int satellitePort = 0;
  int nodePort = 0;
};

Status Serve(const Flags& f, const sigset_t& stopSignals) {
  if (f.nodes < 1)
    return std::unexpected(testnet::ErrNetwork.Newf("--nodes must be at least 1, not {}", f.nodes));
  testnet::NetworkConfig cfg;
  cfg.StorageNodes = f.nodes;
  cfg.Directory = f.dir;
  if (!f.apiKey.empty()) cfg.APIKeys = {f.apiKey};
  cfg.Host = f.host;
  cfg.SatellitePort = f.satellitePort;
  cfg.FirstNodePort = f.nodePort;
  auto net = testnet::Network::Start(cfg);
  if (!net) return std::unexpected(net.error());
  auto& n = **net;
  fmt::print("satellite: {}\n", n.SatelliteAddress());
  fmt::print("api-key: {}\n", n.APIKey());
  fmt::print("satellite-id: {}\n", n.satellite().ID().String());
  for (size_t i = 0; i < n.NodeCount(); i++) {
    fmt::print("storage-node: {} {}\n", n.Node(i).ID().String(), n.Node(i).Address());
  }
  fmt::print("data: {}\n", n.Directory());
  std::fflush(stdout);

  int stopPipe[2];
  if (::pipe(stopPipe) != 0)
    return std::unexpected(testnet::ErrNetwork.Newf("pipe: {}", std::strerror(errno)));
  {
    std::jthread control([&n, &stopPipe] { testnet::RunControl(n, 0, stopPipe[0]); });
    int sig = 0;
    sigwait(&stopSignals, &sig);
    fmt::print(stderr, "received signal {}, stopping\n", sig);
    char one = 1;
    (void)!::write(stopPipe[1], &one, 1);
  }
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
  n.Close();
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  nyrda::runtime::Configure();
  // Block the stop signals before any server thread starts, so that every
  // thread inherits the mask and only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Flags f;
  cli::Command root;
  root.use = "testnet";
  root.short_help = "run a local test network of a satellite and storage nodes";
  root.args = cli::NoArgs;
  root.Flags().IntVar(&f.nodes, "nodes", 10, "number of storage nodes");
  root.Flags().StringVar(
      &f.dir, "dir", "",
      "where the network keeps its data (default: a temporary directory, removed on exit)");
  root.Flags().StringVar(&f.apiKey, "api-key", "",
                         "the API key the satellite accepts (default: a random key)");
  root.Flags().StringVar(&f.host, "host", "127.0.0.1", "the address every server listens on");
  root.Flags().IntVar(&f.satellitePort, "satellite-port", 0,
                      "the satellite's port (default: a free port)");
  root.Flags().IntVar(&f.nodePort, "node-port", 0,
                      "the first storage node's port, the others follow (default: free ports)");
  int status = 0;
  root.run_e = [&](cli::Command&, const std::vector<std::string>&) -> Status {
    auto ok = Serve(f, stopSignals);
    if (!ok) {
      fmt::print(stderr, "Fatal error: {}\n", ok.error().Text());
      status = 1;
    }
    return Ok();
  };
  root.silence_errors = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto ok = root.Execute(args);
  if (!ok && status == 0) status = 2;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
