/*
 * Builds and runs the whole test network inside the calling process. Start prepares the data
 * directory and API keys, starts the satellite, then starts each node and registers it with the
 * satellite, and last makes the uplink's identity and TLS options. The addresses the servers
 * really got are written back into the saved configurations, which is what lets a stopped server
 * return on the same port. Stopped servers stay in place as closed objects until a restart
 * replaces them, so their IDs and addresses can still be read. Close ends it all and runs at most
 * once.
 */
#include "testing/testnet/network.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "testing/testnet/network_files.h"

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;

std::string Listen(const NetworkConfig& cfg, int port) {
  return fmt::format("{}:{}", cfg.Host, port);
}

std::shared_ptr<grpc::Channel> Channel(const std::string& addr,
                                       std::shared_ptr<grpc::ChannelCredentials> creds) {
  // Both directions allow messages of up to 16 MiB (16 << 20 = 16777216 bytes); gRPC's default for
  // receiving is 4 MiB.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetMaxSendMessageSize(16 << 20);
  return grpc::CreateCustomChannel(addr, std::move(creds), args);
}

}  // namespace

Result<identity::FullIdentity> NewTestIdentity() {
  // Difficulty 0 with a single worker keeps making an identity cheap, as a network needs one per
  // server and one for the uplink.
  identity::NewCAOptions opts;
  opts.Difficulty = 0;
  opts.Concurrency = 1;
  return identity::NewFullIdentity(Context::Background(), opts);
}

tlsopts::Config Network::UplinkTLSConfig() {
  tlsopts::Config c;
  c.RevocationDBURL = "";
  c.UsePeerCAWhitelist = false;
  c.PeerIDVersions = "0";
  c.Extensions.Revocation = false;
  c.Extensions.WhitelistSignedLeaf = false;
  return c;
}

tlsopts::Config Network::ServerTLSConfig() { return UplinkTLSConfig(); }

Result<std::shared_ptr<tlsopts::Options>> NewUplinkTLSOptions(const identity::FullIdentity& ident) {
  return tlsopts::NewOptions(ident, Network::UplinkTLSConfig());
}

// On any early return the half-built network is destroyed, and its destructor closes the servers
// started so far and removes a temporary directory.
Result<std::unique_ptr<Network>> Network::Start(const NetworkConfig& cfg) {
  // Zero nodes is allowed and gives a satellite alone.
  if (cfg.StorageNodes < 0 || cfg.StorageNodes > 1000) {
    return std::unexpected(
        ErrNetwork.Newf("invalid number of storage nodes: {}", cfg.StorageNodes));
  }
  std::unique_ptr<Network> net(new Network());
  const bool keep = !cfg.Directory.empty();
  if (!keep) {
    std::string tmpl = (fs::temp_directory_path() / "testnet-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the real directory name
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected(
          ErrNetwork.Newf("create temporary directory: {}", std::strerror(errno)));
    }
    net->dir_ = tmpl;
    // Set as soon as the directory exists, so that a failure further down still removes it. It
    // stays false for a directory given by the caller.
    net->removeDir_ = true;
  } else {
    net->dir_ = cfg.Directory;
    std::error_code ec;
    fs::create_directories(net->dir_, ec);
    if (ec) return std::unexpected(ErrNetwork.Newf("create {}: {}", net->dir_, ec.message()));
    ::chmod(net->dir_.c_str(), 0700);
  }
  // Keys given by the caller win over a key file in a kept directory, which is then neither read
  // nor written.
  if (!cfg.APIKeys.empty()) {
    net->apiKeys_ = cfg.APIKeys;
  } else if (keep) {
    net->apiKeys_ = {NY_TRY(LoadOrCreateAPIKey(net->dir_ + "/api-key"))};
  } else {
    net->apiKeys_ = {NewAPIKey()};
  }

  // A kept network finds its identities in the directories of its servers.
  auto identityIn = [keep](const std::string& dir) -> Result<identity::FullIdentity> {
    if (!keep) {
      auto ident = NewTestIdentity();
      if (!ident) return std::unexpected(ErrNetwork.Wrap(ident.error()));
      return ident;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ErrNetwork.Newf("create {}: {}", dir, ec.message()));
    return LoadOrCreateIdentity(dir + "/identity");
  };

  // A reference into the network, not a copy: StartSatellite starts from this same configuration
  // later.
  SatelliteConfig& sc = net->satelliteConfig_;
  sc.Directory = net->dir_ + "/satellite";
  sc.Identity = NY_TRY(identityIn(sc.Directory));
  sc.APIKeys = net->apiKeys_;
  sc.TLS = ServerTLSConfig();
  sc.ListenAddress = Listen(cfg, cfg.SatellitePort);
  sc.OrderExpiration = cfg.OrderExpiration;
  auto sat = Satellite::Start(sc);
  if (!sat) return std::unexpected(ErrNetwork.Wrap(sat.error()));
  net->satellite_ = std::move(*sat);
  net->satelliteRunning_ = true;
  // With port 0 the system picks the port, so the address in use replaces the requested one;
  // otherwise a restart could come up on another port and existing addresses would be wrong.
  sc.ListenAddress = net->satellite_->Address();

  for (int i = 0; i < cfg.StorageNodes; i++) {
    StorageNodeConfig nc;
    // The index is padded to three digits, giving node000 up to node999 for the largest network. A
    // kept directory is matched to a node by this index.
    nc.Directory = fmt::format("{}/node{:03}", net->dir_, i);
    nc.Identity = NY_TRY(identityIn(nc.Directory));
    nc.Satellite = net->satellite_->Identity().PeerIdentity();
    nc.TLS = ServerTLSConfig();
    // Port 0 must stay 0 for every node. Otherwise ports count up: with FirstNodePort 7000, node 2
    // listens on 7002.
    nc.ListenAddress = Listen(cfg, cfg.FirstNodePort == 0 ? 0 : cfg.FirstNodePort + i);
    nc.FixedFlowControlWindow = cfg.NodeFlowControlWindow;
    auto node = StorageNode::Start(nc);
    if (!node) return std::unexpected(ErrNetwork.Wrap(node.error()));
    nc.ListenAddress = (*node)->Address();
    net->satellite_->AddNode(
        NodeInfo{(*node)->ID(), (*node)->Address(), (*node)->Identity().PeerIdentity()});
    // nodes_, nodeConfigs_ and nodeRunning_ are parallel and must grow together, since the other
    // methods use one index for all three.
    net->nodes_.push_back(std::move(*node));
    net->nodeConfigs_.push_back(std::move(nc));
    net->nodeRunning_.push_back(true);
  }

  // The uplink's identity is new at every start, even on a kept directory.
  auto uplink = NewTestIdentity();
  if (!uplink) return std::unexpected(ErrNetwork.Wrap(uplink.error()));
  net->uplink_ = *uplink;
  auto tls = NewUplinkTLSOptions(net->uplink_);
  if (!tls) return std::unexpected(ErrNetwork.Wrap(tls.error()));
  net->uplinkTLS_ = *tls;
  return net;
}

// The closed node stays in nodes_, so its ID, address and fault settings remain readable and the
// index of the other nodes does not shift.
Status Network::StopNode(size_t i) {
  if (i >= nodes_.size()) return std::unexpected(ErrNetwork.Newf("no storage node {}", i));
  nodes_[i]->Close();
  nodeRunning_[i] = false;
  return Ok();
}

// Starting a running node does nothing. If the start fails, the closed node stays in its slot and
// the call can be repeated. On success the faults set on the old node carry over, and pointers to
// the old object become invalid.
Status Network::StartNode(size_t i) {
  if (i >= nodes_.size()) return std::unexpected(ErrNetwork.Newf("no storage node {}", i));
  if (nodeRunning_[i]) return Ok();
  auto node = StorageNode::Start(nodeConfigs_[i]);
  if (!node) return std::unexpected(ErrNetwork.Wrap(node.error()));
  (*node)->SetFaults(nodes_[i]->GetFaults());
  nodes_[i] = std::move(*node);
  nodeRunning_[i] = true;
  return Ok();
}

bool Network::NodeRunning(size_t i) const { return i < nodeRunning_.size() && nodeRunning_[i]; }

Status Network::StopSatellite() {
  satellite_->Close();
  satelliteRunning_ = false;
  return Ok();
}

Status Network::StartSatellite() {
  if (satelliteRunning_) return Ok();
  auto sat = Satellite::Start(satelliteConfig_);
  if (!sat) return std::unexpected(ErrNetwork.Wrap(sat.error()));
  // The new satellite is told of every node, stopped ones included, before it takes the old one's
  // place.
  for (const auto& n : nodes_)
    (*sat)->AddNode(NodeInfo{n->ID(), n->Address(), n->Identity().PeerIdentity()});
  satellite_ = std::move(*sat);
  satelliteRunning_ = true;
  return Ok();
}

bool Network::SatelliteRunning() const { return satelliteRunning_; }

Network::~Network() { Close(); }

// Servers are closed before the directory with their data is removed. satellite_ can be null here
// when Start failed early, and a failed removal is ignored.
void Network::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& n : nodes_) n->Close();
  if (satellite_) satellite_->Close();
  if (removeDir_ && !dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Stopped nodes are found too. The pointer holds until StartNode replaces that node or the network
// is destroyed.
StorageNode* Network::NodeByID(const NodeID& id) {
  for (auto& n : nodes_)
    if (n->ID() == id) return n.get();
  return nullptr;
}

void Network::ClearFaults() {
  for (auto& n : nodes_) n->ClearFaults();
}

std::shared_ptr<grpc::Channel> Network::DialSatellite() const {
  return Channel(SatelliteAddress(), uplinkTLS_->DialUnverifiedIDOption().Credentials);
}

Result<std::shared_ptr<grpc::Channel>> Network::DialNode(const StorageNode& node) const {
  auto opt = NY_TRY(uplinkTLS_->DialOption(node.ID()));
  return Channel(node.Address(), opt.Credentials);
}

pb::CallOptions Network::APIKeyCallOptions(const std::string& key) {
  // The key is captured by value, so the options may outlive the string passed in.
  return {[key](grpc::ClientContext* c) { c->AddMetadata("apikey", key); }};
}

}  // namespace nyrda::testnet
