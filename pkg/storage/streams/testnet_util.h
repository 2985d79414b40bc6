// The client chain of one bucket against an in-process test network: the
// satellite client, the segment client and a segment store with the given
// erasure code and inline threshold. Only the streams benchmark uses it;
// tests take testsupport::TestnetClients (testing/support/testnet_clients.h)
// and build the data path with datapath::Build, which the benchmark is to do
// too, and then this header goes.
#pragma once

#include <climits>
#include <memory>

#include "pkg/eestream/rs.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/transport/transport.h"
#include "platform/fec/fec.h"
#include "testing/testnet/network.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::streams::testing {

struct RedundancySettings {
  int Required = 4, Repair = 6, Optimal = 8, Total = 10;
  int ShareSize = 1024;
};

struct TestnetChain {
  std::shared_ptr<transport::Transport> Transport;
  std::shared_ptr<metainfo::Metainfo> Metainfo;
  std::shared_ptr<ec::Client> EC;
  eestream::RedundancyStrategy Strategy;
  std::shared_ptr<segments::Store> Segments;
};

inline Result<TestnetChain> NewTestnetChain(const testnet::Network& net,
                                            const RedundancySettings& rs, int64_t inlineThreshold,
                                            int64_t maxEncryptedSegmentSize,
                                            int64_t memoryLimit = 32 << 20) {
  TestnetChain chain;
  chain.Transport = transport::NewClient(net.UplinkTLSOptions());
  chain.Metainfo = NY_TRY(metainfo::NewClient(Context::Background(), *chain.Transport,
                                              net.SatelliteAddress(), net.APIKey()));
  chain.EC = ec::NewClient(chain.Transport, memoryLimit);
  auto code = NY_TRY(fec::FEC::New(rs.Required, rs.Total));
  chain.Strategy = NY_TRY(eestream::NewRedundancyStrategy(
      eestream::NewRSScheme(std::move(code), rs.ShareSize), rs.Repair, rs.Optimal));
  chain.Segments = segments::NewSegmentStore(chain.Metainfo, chain.EC, chain.Strategy,
                                             inlineThreshold, maxEncryptedSegmentSize);
  return chain;
}

}  // namespace nyrda::streams::testing
