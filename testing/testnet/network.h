// An in-process test network: one satellite and N storage nodes, each a
// gRPC server with mutual TLS and its own fresh identity on a free loopback
// port, their data in a temporary directory.
//
//   auto net = testnet::Network::Start({.StorageNodes = 10});
//   ASSERT_TRUE(net) << net.error().Text();
//   (*net)->SatelliteAddress(), (*net)->APIKey(), (*net)->UplinkTLSOptions();
//   (*net)->Node(3).SetFaults({.RefuseUploads = true});
//
// Given a data directory the network keeps what a restart needs there: the
// identities of the satellite and the nodes, the API key (unless keys are
// given), the pointer database and the pieces, so a network started again on
// the same directory serves the segments stored before (network_files.h).
//
// Servers can be stopped and started again on their addresses (StopNode,
// StartNode, StopSatellite, StartSatellite) with the same identity and data.
//
// The uplink side gets a throw-away identity and TLS options made the way
// the client library makes them (no revocation store, no whitelist,
// identity version 0), which accept the network's peers.
//
// Thread safety: the accessors may be called from any thread; Close (and
// the destructor) must not race with other calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "pkg/identity/identity.h"
#include "pkg/pb/rpc.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/errs/errs.h"
#include "testing/testnet/satellite.h"
#include "testing/testnet/storage_node.h"

namespace nyrda::testnet {

inline constexpr ErrorClass ErrNetwork{"test network error"};

struct NetworkConfig {
  int StorageNodes = 10;
  // Where the data goes; empty: a fresh temporary directory, removed by Close.
  // A directory given is kept, and so are the identities and the API key
  // made for it.
  std::string Directory;
  // The API keys the satellite accepts; empty: one random key (the one kept
  // in the data directory, when one is given).
  std::vector<std::string> APIKeys;
  // How long the satellite's order limits stay valid.
  std::chrono::milliseconds OrderExpiration = std::chrono::hours(1);
  // The host every server listens on.
  std::string Host = "127.0.0.1";
  // Ports for the satellite and the first node (the others follow); 0: free
  // ports chosen by the system.
  int SatellitePort = 0;
  int FirstNodePort = 0;
  // The storage nodes' fixed flow-control window (StorageNodeConfig); 0: the
  // normal one.
  int NodeFlowControlWindow = 0;
};

class Network {
 public:
  static Result<std::unique_ptr<Network>> Start(const NetworkConfig& cfg = {});
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Stops every server and removes a temporary directory.
  void Close();

  Satellite& satellite() { return *satellite_; }
  const std::string& SatelliteAddress() const { return satellite_->Address(); }
  // The first accepted API key.
  const std::string& APIKey() const { return apiKeys_.front(); }
  const std::vector<std::string>& APIKeys() const { return apiKeys_; }

  size_t NodeCount() const { return nodes_.size(); }
  StorageNode& Node(size_t i) { return *nodes_.at(i); }
  // The node with this ID, or nullptr.
  StorageNode* NodeByID(const NodeID& id);
  // Every node back to correct behaviour.
  void ClearFaults();

  // Stops node i (its calls in progress are cancelled); StartNode serves it
  // again on the same address with the same identity and pieces.
  Status StopNode(size_t i);
  Status StartNode(size_t i);
  bool NodeRunning(size_t i) const;
  // The same for the satellite (its pending creations are lost; the nodes
  // are known again at once).
  Status StopSatellite();
  Status StartSatellite();
  bool SatelliteRunning() const;

  // The uplink side.
  const identity::FullIdentity& UplinkIdentity() const { return uplink_; }
  const std::shared_ptr<tlsopts::Options>& UplinkTLSOptions() const { return uplinkTLS_; }
  // The TLS settings the client library passes for an uplink.
  static tlsopts::Config UplinkTLSConfig();
  // The TLS settings of the network's servers.
  static tlsopts::Config ServerTLSConfig();

  // Connections with the uplink's TLS options: the satellite without a node
  // ID check, a node checked against its ID. They connect lazily.
  std::shared_ptr<grpc::Channel> DialSatellite() const;
  Result<std::shared_ptr<grpc::Channel>> DialNode(const StorageNode& node) const;
  // Call options that put the API key (or another text) into the "apikey"
  // metadata of a call.
  pb::CallOptions APIKeyCallOptions() const { return APIKeyCallOptions(APIKey()); }
  static pb::CallOptions APIKeyCallOptions(const std::string& key);

  const std::string& Directory() const { return dir_; }

 private:
  Network() = default;

  std::string dir_;
  bool removeDir_ = false;
  std::vector<std::string> apiKeys_;
  SatelliteConfig satelliteConfig_;
  std::unique_ptr<Satellite> satellite_;
  bool satelliteRunning_ = false;
  std::vector<StorageNodeConfig> nodeConfigs_;
  std::vector<std::unique_ptr<StorageNode>> nodes_;
  std::vector<bool> nodeRunning_;
  identity::FullIdentity uplink_;
  std::shared_ptr<tlsopts::Options> uplinkTLS_;
  bool closed_ = false;
};

// A fresh identity with difficulty 0 (the CA and leaf keys are new).
Result<identity::FullIdentity> NewTestIdentity();

// TLS options for another uplink identity, with the client library's settings.
Result<std::shared_ptr<tlsopts::Options>> NewUplinkTLSOptions(const identity::FullIdentity& ident);

}  // namespace nyrda::testnet
