// The only way this system opens RPC connections to other peers.
//
// A storage node is dialed by its node record (its certificate chain must
// belong to the record's node ID), any other peer by its address; both over
// mutually authenticated TLS. A dial blocks until the connection is ready,
// fails at once when the peer's certificates are refused, and otherwise gives
// up after defaultDialTimeout.
//
// A dial of a node without extra dial options hands out a ready connection
// kept from an earlier dial of the same node ID at the same address, when
// there is one (pool.h says when a connection is kept and when dropped), and
// keeps the connection it makes; many streams then share one connection, and
// only a new connection costs a handshake. Every other dial makes its own
// connection. A connection whose transport fails reconnects by itself, each
// handshake under the same checks, waiting at most kMaxReconnectBackoff
// between attempts, so a peer that comes back is reached again within about
// that time however long it was away.
//
// Each connection carries two interceptors: a unary call must finish within
// the request time-out (else it fails with DeadlineExceeded "context deadline
// exceeded"), and every single send, receive or close of a stream must finish
// within it (else the whole stream is cancelled); the time between stream
// operations is not limited. A caller's own unary interceptor replaces the
// unary time-out.
//
// Thread safety: a Transport is never changed after it is made; dials may run
// concurrently from any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include "pkg/identity/identity.h"
#include "pkg/pb/node.pb.h"
#include "pkg/peertls/tlsopts/options.h"
#include "pkg/transport/pool.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda::transport {

inline constexpr ErrorClass Error{"transport error"};

inline constexpr std::chrono::seconds defaultDialTimeout{20};
inline constexpr std::chrono::seconds defaultRequestTimeout{20};
// The longest wait between two connection attempts of a connection whose
// peer went away.
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{1000};

// An open connection; it closes when the last reference goes.
using Conn = std::shared_ptr<grpc::Channel>;

using InterceptorFactory = std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>;
using InterceptorMaker = std::function<InterceptorFactory()>;

// What a dial is made with; dial options adjust it in order.
struct DialSettings {
  tlsopts::DialOption TLS;
  bool Block = false;
  bool FailOnNonTempDialError = false;
  InterceptorMaker UnaryInterceptor;   // at most one; a later one replaces an earlier one
  InterceptorMaker StreamInterceptor;  // at most one; a later one replaces an earlier one
  grpc::ChannelArguments Args;
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithTransportCredentials(tlsopts::DialOption tls);
DialOption WithBlock();
DialOption FailOnNonTempDialError(bool fail);
DialOption WithUnaryInterceptor(InterceptorMaker maker);
DialOption WithStreamInterceptor(InterceptorMaker maker);
DialOption WithChannelArgument(std::string name, int value);

// Told about every dial of a node.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ConnFailure(const Context& ctx, const ::node::Node& node,
                           const nyrda::Error& err) = 0;
  virtual void ConnSuccess(const Context& ctx, const ::node::Node& node) = 0;
};

// The unary-call time-out.
struct InvokeTimeout {
  std::chrono::nanoseconds Timeout;
  InterceptorMaker Maker() const;
};

// The per-operation time-out of streams.
struct InvokeStreamTimeout {
  std::chrono::nanoseconds Timeout;
  InterceptorMaker Maker() const;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Conn> DialAddress(Context ctx, const std::string& address,
                                   const std::vector<DialOption>& opts = {}) const = 0;
  virtual Result<Conn> DialNode(Context ctx, const ::node::Node& node,
                                const std::vector<DialOption>& opts = {}) const = 0;
  virtual const identity::FullIdentity& Identity() const = 0;
  virtual std::shared_ptr<Client> WithObservers(
      std::vector<std::shared_ptr<Observer>> obs) const = 0;
};

class Transport : public Client {
 public:
  Transport(std::shared_ptr<const tlsopts::Options> tlsOpts,
            std::vector<std::shared_ptr<Observer>> observers,
            std::chrono::nanoseconds requestTimeout, PoolConfig pool = {})
      : tlsOpts_(std::move(tlsOpts)),
        observers_(std::move(observers)),
        requestTimeout_(requestTimeout),
        pool_(std::make_shared<ConnPool>(pool)) {}

  // Dials a storage node; its chain must belong to node.id.
  Result<Conn> DialNode(Context ctx, const ::node::Node& node,
                        const std::vector<DialOption>& opts = {}) const override;
  // Dials an address without a node-ID check.
  Result<Conn> DialAddress(Context ctx, const std::string& address,
                           const std::vector<DialOption>& opts = {}) const override;
  const identity::FullIdentity& Identity() const override { return tlsOpts_->Ident; }
  std::shared_ptr<Client> WithObservers(std::vector<std::shared_ptr<Observer>> obs) const override;

  std::chrono::nanoseconds RequestTimeout() const { return requestTimeout_; }
  // The kept node connections (shared with the transports WithObservers makes).
  const ConnPool& Pool() const { return *pool_; }

 private:
  Transport(const Transport& from, std::vector<std::shared_ptr<Observer>> observers);
  Result<Conn> dial(const Context& ctx, const std::string& address, tlsopts::DialOption tls,
                    const std::vector<DialOption>& opts, bool kept) const;

  std::shared_ptr<const tlsopts::Options> tlsOpts_;
  std::vector<std::shared_ptr<Observer>> observers_;
  std::chrono::nanoseconds requestTimeout_;
  std::shared_ptr<ConnPool> pool_;
};

// A transport with the default request time-out.
std::shared_ptr<Transport> NewClient(std::shared_ptr<const tlsopts::Options> tlsOpts,
                                     std::vector<std::shared_ptr<Observer>> observers = {});
std::shared_ptr<Transport> NewClientWithTimeout(
    std::shared_ptr<const tlsopts::Options> tlsOpts, std::chrono::nanoseconds requestTimeout,
    std::vector<std::shared_ptr<Observer>> observers = {}, PoolConfig pool = {});

}  // namespace nyrda::transport
