#include "pkg/transport/transport.h"

#include <grpcpp/create_channel.h>

#include "platform/monitor/monitor.h"

namespace nyrda::transport {
namespace {

monitor::Scope& mon = monitor::Package("pkg/transport");

// How long the dialer waits for a state change before it looks again at the
// caller's context.
constexpr auto kDialSlice = std::chrono::milliseconds(50);

}  // namespace

DialOption WithTransportCredentials(tlsopts::DialOption tls) {
  return [tls = std::move(tls)](DialSettings& s) { s.TLS = tls; };
}
DialOption WithBlock() {
  return [](DialSettings& s) { s.Block = true; };
}
DialOption FailOnNonTempDialError(bool fail) {
  return [fail](DialSettings& s) { s.FailOnNonTempDialError = fail; };
}
// Stores the maker, not a factory: a channel takes ownership of its factories, so each dial has to
// make new ones.
DialOption WithUnaryInterceptor(InterceptorMaker maker) {
  return [maker = std::move(maker)](DialSettings& s) { s.UnaryInterceptor = maker; };
}
DialOption WithStreamInterceptor(InterceptorMaker maker) {
  return [maker = std::move(maker)](DialSettings& s) { s.StreamInterceptor = maker; };
}
DialOption WithChannelArgument(std::string name, int value) {
  return [name = std::move(name), value](DialSettings& s) { s.Args.SetInt(name, value); };
}

std::shared_ptr<Transport> NewClient(std::shared_ptr<const tlsopts::Options> tlsOpts,
                                     std::vector<std::shared_ptr<Observer>> observers) {
  return std::make_shared<Transport>(std::move(tlsOpts), std::move(observers),
                                     defaultRequestTimeout);
}

std::shared_ptr<Transport> NewClientWithTimeout(std::shared_ptr<const tlsopts::Options> tlsOpts,
                                                std::chrono::nanoseconds requestTimeout,
                                                std::vector<std::shared_ptr<Observer>> observers,
                                                PoolConfig pool) {
  return std::make_shared<Transport>(std::move(tlsOpts), std::move(observers), requestTimeout,
                                     pool);
}

Transport::Transport(const Transport& from, std::vector<std::shared_ptr<Observer>> observers)
    : tlsOpts_(from.tlsOpts_),
      observers_(std::move(observers)),
      requestTimeout_(from.requestTimeout_),
      pool_(from.pool_) {}

std::shared_ptr<Client> Transport::WithObservers(std::vector<std::shared_ptr<Observer>> obs) const {
  auto all = observers_;
  all.insert(all.end(), obs.begin(), obs.end());
  // Same options and time-outs, so the same connections serve both.
  return std::shared_ptr<Transport>(new Transport(*this, std::move(all)));
}

Result<Conn> Transport::dial(const Context& ctx, const std::string& address,
                             tlsopts::DialOption tls, const std::vector<DialOption>& opts,
                             bool kept) const {
  DialSettings s;
  WithTransportCredentials(std::move(tls))(s);
  WithBlock()(s);
  FailOnNonTempDialError(true)(s);
  WithUnaryInterceptor(InvokeTimeout{requestTimeout_}.Maker())(s);
  WithStreamInterceptor(InvokeStreamTimeout{requestTimeout_}.Maker())(s);
  for (const auto& o : opts)
    if (o) o(s);

  if (!s.TLS.Credentials) return std::unexpected(nyrda::Error("grpc: no transport security set"));
  if (address.empty()) return std::unexpected(nyrda::Error("grpc: empty target address"));

  // A connection of its own: the RPC framework's process-wide subchannel
  // pool would otherwise share one transport between connections with equal
  // arguments, whatever node ID their checks expect.
  s.Args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The framework's default backoff grows to two minutes while a peer stays
  // away and calls keep coming; a peer that is back is then not tried again
  // for as long.
  s.Args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, int(kMaxReconnectBackoff.count()));
  if (kept) {
    // A kept connection closes its transport when unused for as long as the
    // pool keeps it.
    s.Args.SetInt(
        GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS,
        int(std::chrono::duration_cast<std::chrono::milliseconds>(pool_->Config().IdleTimeout)
                .count()));
  }
  std::vector<InterceptorFactory> factories;
  if (s.UnaryInterceptor)
    if (auto f = s.UnaryInterceptor()) factories.push_back(std::move(f));
  if (s.StreamInterceptor)
    if (auto f = s.StreamInterceptor()) factories.push_back(std::move(f));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      address, s.TLS.Credentials, s.Args, std::move(factories));
  if (!channel) return std::unexpected(nyrda::Error("grpc: cannot create a connection"));
  if (!s.Block) return channel;

  auto [dctx, cancel] = context::WithTimeout(ctx, defaultDialTimeout);
  auto state = channel->GetState(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && s.FailOnNonTempDialError && s.TLS.Verification) {
      // A refused peer certificate is not temporary: no retry.
      if (auto failure = s.TLS.Verification->Failure()) {
        cancel();
        return std::unexpected(*failure);
      }
      // Failed before the peer showed any certificate: the connection was
      // refused, the address is unreachable or unresolvable, or the peer does
      // not speak TLS. None of these is temporary either.
      if (!s.TLS.Verification->Reached()) {
        cancel();
        std::string_view shown = address;
        if (shown.starts_with("dns:///")) shown.remove_prefix(7);
        return std::unexpected(nyrda::Error(fmt::format("grpc: connection to {} failed", shown)));
      }
    }
    if (state == GRPC_CHANNEL_SHUTDOWN) {
      cancel();
      return std::unexpected(nyrda::Error("grpc: the client connection is closing"));
    }
    if (auto st = dctx.Err(); !st) {
      cancel();
      return std::unexpected(st.error());
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kDialSlice);
    state = channel->GetState(true);
  }
  cancel();
  return channel;
}

namespace {

// The lead of a node's dials (pool.h), which tells the waiters how it ended
// when it goes: with failure when one is set, and with nothing when the dial
// kept its connection or ended with its caller's context.
struct Lead {
  Lead(ConnPool* pool, const NodeID& id, const std::string& address, const Context& ctx)
      : pool(pool), id(id), address(address), ctx(ctx) {}
  ~Lead() {
    if (pool != nullptr) pool->Landed(id, address, ctx.Done() ? std::nullopt : failure);
  }
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;

  ConnPool* pool;
  const NodeID& id;
  const std::string& address;
  const Context& ctx;
  std::optional<nyrda::Error> failure;
};

}  // namespace

Result<Conn> Transport::DialNode(Context ctx, const ::node::Node& node,
                                 const std::vector<DialOption>& opts) const {
  auto task = mon.Task(ctx, "DialNode");
  if (!node.has_address() || node.address().address().empty()) {
    return task.Done(Result<Conn>(std::unexpected(Error.New("no address"))));
  }
  // An absent ID is the zero ID.
  NodeID id;
  if (!node.id().empty()) {
    auto parsed = NodeIDFromBytes(io::AsBytes(node.id()));
    if (!parsed) return task.Done(Result<Conn>(std::unexpected(parsed.error())));
    id = *parsed;
  }
  auto failed = [&](Result<Conn> conn) {
    if (conn.error().Is(context::Canceled())) return task.Done(std::move(conn));
    for (const auto& o : observers_) o->ConnFailure(ctx, node, conn.error());
    return task.Done(Result<Conn>(std::unexpected(Error.Wrap(conn.error()))));
  };
  // Extra options may change what a connection is: only plain dials share.
  // (An all-zero ID is never kept; DialOption below refuses it.)
  const bool kept = opts.empty() && pool_->Config().Capacity > 0 && !id.IsZero();
  const std::string& address = node.address().address();
  if (kept) {
    for (;;) {
      // A dial under an ended context fails as a new dial would.
      if (auto st = ctx.Err(); !st) return failed(std::unexpected(st.error()));
      if (auto conn = pool_->Get(id, address)) {
        for (const auto& o : observers_) o->ConnSuccess(ctx, node);
        return task.Done(Result<Conn>(std::move(conn)));
      }
      // Another dial of the node in progress is waited for (pool.h).
      auto turn = pool_->AwaitTurn(ctx, id, address);
      if (!turn) return failed(std::unexpected(turn.error()));
      if (turn->lead) break;
      if (turn->failure) return failed(std::unexpected(*turn->failure));
    }
  }
  // This dial leads the node's dials from here on: the waiters hear how it
  // ended on every way out.
  Lead lead(kept ? pool_.get() : nullptr, id, address, ctx);
  auto tls = tlsOpts_->DialOption(id);
  if (!tls) {
    lead.failure = tls.error();
    return task.Done(Result<Conn>(std::unexpected(tls.error())));
  }
  auto record = tls->Verification;
  // A node's address comes from a peer: it names a TCP host and port only, never
  // another of the RPC framework's target schemes (a Unix socket, a list of
  // addresses), which the plain text would otherwise select.
  auto conn = dial(ctx, "dns:///" + address, std::move(*tls), opts, kept);
  if (!conn) {
    lead.failure = conn.error();
    return failed(std::move(conn));
  }
  if (kept) pool_->Put(id, address, *conn, std::move(record));
  for (const auto& o : observers_) o->ConnSuccess(ctx, node);
  return task.Done(std::move(conn));
}

Result<Conn> Transport::DialAddress(Context ctx, const std::string& address,
                                    const std::vector<DialOption>& opts) const {
  auto task = mon.Task(ctx, "DialAddress");
  auto conn = dial(ctx, address, tlsOpts_->DialUnverifiedIDOption(), opts, false);
  if (!conn) {
    if (conn.error().Is(context::Canceled())) return task.Done(std::move(conn));
    return task.Done(Result<Conn>(std::unexpected(Error.Wrap(conn.error()))));
  }
  return task.Done(std::move(conn));
}

}  // namespace nyrda::transport
