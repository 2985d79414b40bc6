/*
 * Builds a test network, then a client project on it, then a gateway and its layer, each step
 * using the one before; the destructor takes them down in reverse. A step that fails returns its
 * error from Start, and the half-built GatewayNet still goes through that destructor, so net may
 * be null there. Data gives the tests bodies they can make again from a seed.
 */
#include "tests/s3gw/fixture.h"

#include <random>

#include "lib/uplink/uplink.h"

namespace nyrda::s3gwtest {

Result<std::unique_ptr<GatewayNet>> GatewayNet::Start(int nodes, int64_t segmentSize,
                                                      const s3gw::Limits& limits,
                                                      CipherSuite pathCipher) {
  auto g = std::make_unique<GatewayNet>();
  g->net = NY_TRY(testnet::Network::Start({.StorageNodes = nodes}));
  auto ctx = Context::Background();
  libuplink::Config cfg;
  cfg.Volatile.TLS.SkipPeerCAWhitelist = true;
  auto up = NY_TRY(libuplink::NewUplink(ctx, &cfg));
  Key root;
  for (size_t i = 0; i < root.Raw().size(); i++) root.Raw()[i] = std::byte(i + 1);
  libuplink::ProjectOptions opts;
  opts.Volatile.EncryptionKey = &root;
  auto project = NY_TRY(
      up.OpenProject(ctx, g->net->SatelliteAddress(), libuplink::APIKey(g->net->APIKey()), &opts));
  // Any two of the five shares rebuild a segment.
  RedundancyScheme rs;
  rs.Algorithm = ReedSolomon;
  rs.RequiredShares = 2;
  rs.RepairShares = 3;
  rs.OptimalShares = 4;
  rs.TotalShares = 5;
  g->gateway = s3gw::NewNyrdaGateway(project, root, pathCipher, {EncAESGCM, 1024}, rs,
                                     memory::Size(segmentSize), limits);
  g->layer = NY_TRY(g->gateway->NewGatewayLayer({}));
  return g;
}

GatewayNet::~GatewayNet() {
  // The layer and the gateway (whose destructor joins the upload tasks) go
  // before the network they talk to.
  layer.reset();
  gateway.reset();
  if (net) net->Close();
}

std::string Data(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each byte keeps the low 8 bits of one draw, so a shorter string is a prefix of a longer one
  // with the same seed.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace nyrda::s3gwtest
