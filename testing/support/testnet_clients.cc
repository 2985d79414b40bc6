/*
 * Starts the network first, since the TLS options, the satellite's address and the API key are all
 * read from it, then builds the transport and the satellite client on top. If a later step fails,
 * the unique_ptr releases what was already made.
 */
#include "testing/support/testnet_clients.h"

#include <utility>

namespace nyrda::testsupport {

Result<std::unique_ptr<TestnetClients>> TestnetClients::Start(const testnet::NetworkConfig& cfg) {
  auto clients = std::make_unique<TestnetClients>();
  clients->Net = NY_TRY(testnet::Network::Start(cfg));
  clients->Transport = transport::NewClient(clients->Net->UplinkTLSOptions());
  clients->Metainfo =
      NY_TRY(metainfo::NewClient(Context::Background(), *clients->Transport,
                                 clients->Net->SatelliteAddress(), clients->Net->APIKey()));
  return clients;
}

}  // namespace nyrda::testsupport
