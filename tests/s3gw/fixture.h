// The gateway over the in-process test network: a satellite and storage
// nodes (real gRPC, mutual TLS, pieces on disk) behind the client library,
// with small segments so that objects of a few dozen KiB span several
// segments, most of them erasure-coded onto the nodes.
//
// Thread safety: the layer may be used from any thread; Start and the
// destructor from the test thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/s3gw/gateway.h"
#include "pkg/s3gw/limits.h"
#include "platform/s3/object_layer.h"
#include "testing/testnet/network.h"

namespace nyrda::s3gwtest {

inline constexpr int64_t kSegmentSize = 16 * 1024;

struct GatewayNet {
  // New buckets get pathCipher for their paths.
  static Result<std::unique_ptr<GatewayNet>> Start(int nodes = 6,
                                                   int64_t segmentSize = kSegmentSize,
                                                   const s3gw::Limits& limits = {},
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

// A request body whose reads wait until the test opens the gate, and whose
// read at the end fails with `end` when one is given (as the framework's
// body does when the bytes do not match their declared digest). The
// declared size is the data's, or -1 (unknown) when asked.
class GatedBody : public s3::PutReader {
 public:
  explicit GatedBody(std::string data, std::optional<Error> end = std::nullopt, bool sized = true)
      : size_(sized ? static_cast<int64_t>(data.size()) : -1), r_(data), end_(std::move(end)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_ || cancel_; });
      if (cancel_) return std::unexpected(*cancel_);
    }
    auto n = r_.Read(buf);
    if (!n && io::IsEof(n.error()) && end_) return std::unexpected(*end_);
    return n;
  }
  std::string SHA256HexString() const override { return ""; }
  std::string MD5HexString() const override { return ""; }
  int64_t Size() const override { return size_; }
  void Cancel(const Error& err) override {
    std::lock_guard<std::mutex> g(mu_);
    cancel_ = err;
    cv_.notify_all();
  }
  // Waits until a read has begun.
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  int64_t size_;
  io::BytesReader r_;
  std::optional<Error> end_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  std::optional<Error> cancel_;
};

// A writer whose first write waits until the test opens it.
class GatedWriter : public io::Writer {
 public:
  Result<size_t> Write(io::ConstByteSpan buf) override {
    std::unique_lock<std::mutex> l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    written_ += buf.size();
    return buf.size();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t Written() {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  size_t written_ = 0;
};

// Opens a gate when it goes, so that a test that stops early does not leave
// a request waiting for ever (declare it after the request's future).
template <typename Gate>
class OpenAtExit {
 public:
  explicit OpenAtExit(Gate& g) : g_(g) {}
  ~OpenAtExit() { g_.Open(); }
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;

 private:
  Gate& g_;
};

}  // namespace nyrda::s3gwtest
