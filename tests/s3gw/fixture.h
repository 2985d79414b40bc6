// The gateway over the in-process test network: a satellite and storage
// nodes (real gRPC, mutual TLS, pieces on disk) behind the client library,
// with small segments so that objects of a few dozen KiB span several
// segments, most of them erasure-coded onto the nodes.
//
// Thread safety: the layer may be used from any thread; Start and the
// destructor from the test thread.
#pragma once

#include <memory>
#include <string>

#include "pkg/s3gw/gateway.h"
#include "platform/s3/object_layer.h"
#include "testing/testnet/network.h"

namespace nyrda::s3gwtest {

inline constexpr int64_t kSegmentSize = 16 * 1024;

struct GatewayNet {
  // New buckets get pathCipher for their paths.
  static Result<std::unique_ptr<GatewayNet>> Start(int nodes = 6, int64_t segmentSize = kSegmentSize,
                                                   CipherSuite pathCipher = EncAESGCM);
  ~GatewayNet();

  std::unique_ptr<testnet::Network> net;
  std::shared_ptr<s3gw::Gateway> gateway;
  std::shared_ptr<s3::ObjectLayer> layer;
};

// Deterministic bytes: n bytes of pattern `seed`.
std::string Data(size_t n, unsigned seed);

// A request body over a string, as the layer gets it in process (one that
// cannot be shared: its request lives as long as the layer's call).
class StringBody : public s3::PutReader {
 public:
  explicit StringBody(std::string data) : size_(static_cast<int64_t>(data.size())), r_(data) {}
  Result<size_t> Read(io::ByteSpan buf) override { return r_.Read(buf); }
  std::string SHA256HexString() const override { return ""; }
  std::string MD5HexString() const override { return ""; }
  int64_t Size() const override { return size_; }
  void Cancel(const Error&) override {}

 private:
  int64_t size_;
  io::BytesReader r_;
};

}  // namespace nyrda::s3gwtest
