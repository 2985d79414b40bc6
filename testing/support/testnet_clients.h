// An in-process test network with the uplink's clients to it: the transport
// (mutual TLS with the network's uplink identity) and the satellite client
// with the network's API key. What a bucket's data path is then built over
// (datapath::Build) is the test's choice.
//
//   static inline testsupport::SuiteScoped<testsupport::TestnetClients> net_;
//   net_.Start([] { return testsupport::TestnetClients::Start({.StorageNodes = 10}); });
//   auto path = datapath::Build(net_->Metainfo, ec::NewClient(net_->Transport, 8 << 20),
//                               settings, key);
//
// Members are declared so that the clients go before the network they talk to.
//
// Thread safety: made and destroyed on one thread; the clients and the
// network are as thread-safe as they are on their own.
#pragma once

#include <memory>

#include "pkg/transport/transport.h"
#include "platform/errs/errs.h"
#include "testing/testnet/network.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::testsupport {

struct TestnetClients {
  // A started network and the clients dialled to it; the network's or the
  // dial's error otherwise.
  static Result<std::unique_ptr<TestnetClients>> Start(const testnet::NetworkConfig& cfg = {});

  std::unique_ptr<testnet::Network> Net;
  std::shared_ptr<transport::Transport> Transport;
  std::shared_ptr<metainfo::Client> Metainfo;
};

}  // namespace nyrda::testsupport
