// Kept node connections: reuse, and the peer check on every handshake they make.
#include "pkg/transport/pool.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/peertls/tlsopts/credentials.h"
#include "pkg/transport/test_util.h"
#include "pkg/transport/transport.h"
#include "testing/support/status_matchers.h"

namespace nyrda::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kBackstop = 30s;

using testutil::NewIdent;
using testutil::Opts;
using testutil::TestConfig;

class DeleteCounter final : public piecestore::Piecestore::Service {
 public:
  std::atomic<int> deletes{0};
  grpc::Status Delete(grpc::ServerContext*, const piecestore::PieceDeleteRequest*,
                      piecestore::PieceDeleteResponse*) override {
    ++deletes;
    return grpc::Status::OK;
  }
};

// A node stand-in that counts the TLS handshakes it accepted (its peer check
// runs once per handshake).
class Node {
 public:
  Node(const identity::FullIdentity& id, const std::string& addr = "127.0.0.1:0")
      : opts_(Opts(id)) {
    auto cfg = opts_->ServerTLSConfig();
    auto verify = cfg.VerifyPeerCertificate;
    cfg.VerifyPeerCertificate = [this, verify](const std::vector<peertls::Bytes>& raw) {
      ++handshakes;
      return verify(raw);
    };
    grpc::ServerBuilder b;
    b.AddListeningPort(addr, tlsopts::NewServerCredentials(cfg, nullptr), &port_);
    b.RegisterService(&svc);
    server_ = b.BuildAndStart();
    EXPECT_NE(port_, 0);
  }
  ~Node() { Stop(); }
  void Stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_->Wait();
    server_.reset();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  ::node::Node Record(const NodeID& id) const {
    ::node::Node n;
    n.set_id(std::string(reinterpret_cast<const char*>(id.raw.data()), id.raw.size()));
    n.mutable_address()->set_address(Addr());
    return n;
  }

  std::atomic<int> handshakes{0};
  DeleteCounter svc;

 private:
  std::shared_ptr<const tlsopts::Options> opts_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

class CountingObserver : public Observer {
 public:
  void ConnFailure(const Context&, const ::node::Node&, const nyrda::Error&) override {
    ++failures;
  }
  void ConnSuccess(const Context&, const ::node::Node&) override { ++successes; }
  std::atomic<int> failures{0}, successes{0};
};

// One call; when it succeeds, the peer identity taken from it (kept by the
// peer's certificate text) must be the node's.
grpc::Status CallDelete(const Conn& conn, const NodeID* want = nullptr) {
  auto stub = piecestore::Piecestore::NewStub(conn);
  grpc::ClientContext rpc;
  rpc.set_deadline(std::chrono::system_clock::now() + kBackstop);
  piecestore::PieceDeleteResponse resp;
  grpc::Status st = stub->Delete(&rpc, {}, &resp);
  if (st.ok() && want != nullptr) {
    auto peer = identity::PeerIdentityFromContext(rpc);
    EXPECT_OK(peer);
    if (peer) {
      EXPECT_EQ(peer->ID, *want);
    }
  }
  return st;
}

// Waits until the connection has noticed that its transport is gone.
void WaitNotReady(const Conn& conn) {
  auto deadline = std::chrono::system_clock::now() + kBackstop;
  while (conn->GetState(false) == GRPC_CHANNEL_READY) {
    ASSERT_TRUE(conn->WaitForStateChange(GRPC_CHANNEL_READY, deadline))
        << "the connection stayed ready";
  }
}

std::shared_ptr<Transport> NewTransport(const identity::FullIdentity& id, PoolConfig pool = {}) {
  return NewClientWithTimeout(Opts(id), defaultRequestTimeout, {}, pool);
}

// Waits until cond holds (checked every millisecond), at most kBackstop.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kBackstop;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Dials node n times at once, each under its own context from ctxOf(i).
std::vector<Result<Conn>> DialAtOnce(const std::shared_ptr<Client>& t, const ::node::Node& node,
                                     int n, const std::function<Context(int)>& ctxOf) {
  std::vector<Result<Conn>> got(n, std::unexpected(nyrda::Error("not dialled")));
  std::vector<std::thread> dials;
  for (int i = 0; i < n; i++) {
    dials.emplace_back([&, i] { got[i] = t->DialNode(ctxOf(i), node); });
  }
  for (auto& d : dials) d.join();
  return got;
}

TEST(ConnPool, DialsOfOneNodeShareOneHandshake) {
  auto nodeIdent = NewIdent();
  Node node(nodeIdent);
  auto obs = std::make_shared<CountingObserver>();
  auto base = NewTransport(NewIdent());
  auto t = base->WithObservers({obs});

  Conn first;
  for (int i = 0; i < 5; i++) {
    auto conn = t->DialNode(Context::Background(), node.Record(nodeIdent.ID));
    ASSERT_OK(conn);
    if (i == 0) first = *conn;
    EXPECT_EQ(conn->get(), first.get());
    EXPECT_TRUE(CallDelete(*conn, &nodeIdent.ID).ok());
  }
  EXPECT_EQ(node.handshakes.load(), 1);
  EXPECT_EQ(node.svc.deletes.load(), 5);
  // Observers hear of every dial, kept connection or not.
  EXPECT_EQ(obs->successes.load(), 5);
  EXPECT_EQ(base->Pool().Size(), 1u);

  // Extra dial options make a connection of their own.
  auto own = t->DialNode(Context::Background(), node.Record(nodeIdent.ID),
                         {WithChannelArgument("nyrda.test", 1)});
  ASSERT_OK(own);
  EXPECT_NE(own->get(), first.get());
  EXPECT_TRUE(CallDelete(*own).ok());
  EXPECT_EQ(node.handshakes.load(), 2);

  // A dial under an ended context fails as before, kept connection or not.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  auto canceled = t->DialNode(ctx, node.Record(nodeIdent.ID));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(context::Canceled()));
}

// A transport whose peer checks end with check(n), n counting its
// handshakes from 1, run in the handshake (after the chain and node-ID checks).
std::shared_ptr<Transport> CheckedTransport(const std::function<Status(int)>& check) {
  auto opts = std::make_shared<tlsopts::Options>(*Opts(NewIdent()));
  auto count = std::make_shared<std::atomic<int>>(0);
  opts->VerificationFuncs.ClientAdd(
      {[check, count](const std::vector<peertls::Bytes>&,
                      const std::vector<std::vector<pkcrypto::Certificate>>&) -> Status {
        return check(++*count);
      }});
  return NewClientWithTimeout(opts, defaultRequestTimeout, {}, {});
}

// Dials that come while a node's first dial is in its handshake wait for it:
// a burst makes one handshake, and shares a refusal of the node.
TEST(ConnPool, ConcurrentDialsWaitForTheFirst) {
  constexpr int kDials = 8;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "reached");
    auto nodeIdent = NewIdent();
    Node node(nodeIdent);
    std::atomic<int> checks{0};
    std::shared_ptr<Transport> base;
    // The first handshake goes on once every other dial waits for it.
    base = CheckedTransport([&](int n) -> Status {
      ++checks;
      if (n == 1) EXPECT_TRUE(Eventually([&] { return base->Pool().Waiting() == kDials - 1; }));
      if (refused) return std::unexpected(nyrda::Error("refused by the test"));
      return Ok();
    });
    auto obs = std::make_shared<CountingObserver>();
    auto t = base->WithObservers({obs});
    auto got =
        DialAtOnce(t, node.Record(nodeIdent.ID), kDials, [](int) { return Context::Background(); });
    EXPECT_EQ(checks.load(), 1);
    for (const auto& conn : got) {
      if (refused) {
        ASSERT_FALSE(conn);
        EXPECT_THAT(conn.error().Text(), testing::HasSubstr("refused by the test"));
      } else {
        ASSERT_OK(conn);
        EXPECT_EQ(conn->get(), got[0]->get());
      }
    }
    // Every dial is told to the observers as its own.
    EXPECT_EQ(obs->successes.load(), refused ? 0 : kDials);
    EXPECT_EQ(obs->failures.load(), refused ? kDials : 0);
    EXPECT_EQ(base->Pool().Size(), refused ? 0u : 1u);
    EXPECT_EQ(base->Pool().Waiting(), 0u);
  }
}

// A first dial that ends with its caller's context shares nothing: the
// others dial the node themselves and do not fail with it.
TEST(ConnPool, WaitersOfACanceledDialDialAgain) {
  constexpr int kOthers = 3;
  auto nodeIdent = NewIdent();
  Node node(nodeIdent);
  auto [leadCtx, cancelLead] = context::WithCancel(Context::Background());
  std::atomic<bool> inHandshake{false};
  std::atomic<int> checks{0};
  std::shared_ptr<Transport> base;
  // The first handshake (which may run on the first dial's own thread) fails
  // once the others wait, with the first dial's context ended by then.
  base = CheckedTransport([&](int n) -> Status {
    ++checks;
    if (n > 1) return Ok();
    inHandshake = true;
    EXPECT_TRUE(Eventually([&] { return base->Pool().Waiting() == kOthers; }));
    cancelLead();
    return std::unexpected(nyrda::Error("refused by the test"));
  });
  const auto record = node.Record(nodeIdent.ID);
  Result<Conn> lead = std::unexpected(nyrda::Error("not dialled"));
  std::thread first([&] { lead = base->DialNode(leadCtx, record); });
  ASSERT_TRUE(Eventually([&] { return inHandshake.load(); }));
  auto got = DialAtOnce(base, record, kOthers, [](int) { return Context::Background(); });
  first.join();
  EXPECT_FALSE(lead);
  for (const auto& conn : got) {
    ASSERT_OK(conn);
    EXPECT_EQ(conn->get(), got[0]->get());
  }
  EXPECT_EQ(checks.load(), 2);
}

TEST(ConnPool, Bounds) {
  auto aIdent = NewIdent(), bIdent = NewIdent();
  Node a(aIdent), b(bIdent);
  struct Case {
    const char* name;
    PoolConfig pool;
    int aHandshakes;  // after dialling a, b, a, a
  };
  const Case cases[] = {
      {"nothing kept", PoolConfig{defaultPoolIdleTimeout, 0}, 3},
      {"one kept: b pushes a out", PoolConfig{defaultPoolIdleTimeout, 1}, 2},
      {"no idle time: every dial is new", PoolConfig{0s, defaultPoolCapacity}, 3},
      {"defaults", PoolConfig{}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int aBefore = a.handshakes.load();
    auto t = NewTransport(NewIdent(), c.pool);
    for (auto* which : {&aIdent, &bIdent, &aIdent, &aIdent}) {
      Node& n = which == &aIdent ? a : b;
      auto conn = t->DialNode(Context::Background(), n.Record(which->ID));
      ASSERT_OK(conn);
      EXPECT_TRUE(CallDelete(*conn, &which->ID).ok());
    }
    EXPECT_EQ(a.handshakes.load() - aBefore, c.aHandshakes);
    EXPECT_LE(t->Pool().Size(), std::max<size_t>(c.pool.Capacity, 0));
  }
}

// A node restarted on the same address with another identity: the kept
// connection's reconnect runs the check against the old ID and is refused;
// a dial under the old ID is refused; one under the new ID reaches it.
TEST(ConnPool, RestartedNodeWithNewIdentity) {
  auto oldIdent = NewIdent(), newIdent = NewIdent();
  auto obs = std::make_shared<CountingObserver>();
  auto t = NewTransport(NewIdent())->WithObservers({obs});

  auto old = std::make_unique<Node>(oldIdent);
  const std::string addr = old->Addr();
  const ::node::Node oldRecord = old->Record(oldIdent.ID);
  auto kept = t->DialNode(Context::Background(), oldRecord);
  ASSERT_OK(kept);
  ASSERT_TRUE(CallDelete(*kept).ok());
  // Another ID at the same address never gets the kept connection.
  auto other = t->DialNode(Context::Background(), old->Record(newIdent.ID));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("peer ID did not match requested ID"), std::string::npos)
      << other.error().Text();
  EXPECT_EQ(obs->failures.load(), 1);

  old->Stop();
  WaitNotReady(*kept);
  Node replacement(newIdent, addr);
  ASSERT_EQ(replacement.Addr(), addr);

  // The connection a user still holds reconnects by itself: its handshake
  // checks the old ID and is refused, so no call reaches the new node.
  grpc::Status st = CallDelete(*kept);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(replacement.svc.deletes.load(), 0);

  auto refused = t->DialNode(Context::Background(), oldRecord);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("peer ID did not match requested ID"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(obs->failures.load(), 2);

  auto reached = t->DialNode(Context::Background(), replacement.Record(newIdent.ID));
  ASSERT_OK(reached);
  EXPECT_TRUE(CallDelete(*reached, &newIdent.ID).ok());
  EXPECT_EQ(replacement.svc.deletes.load(), 1);
  // And the old ID stays refused while the new one is kept.
  EXPECT_FALSE(t->DialNode(Context::Background(), oldRecord));
  EXPECT_EQ(replacement.svc.deletes.load(), 1);
}

// A node that went away and came back (same identity and address) is
// reached again, over a new connection.
TEST(ConnPool, NodeThatCameBack) {
  auto ident = NewIdent();
  auto t = NewTransport(NewIdent());
  auto node = std::make_unique<Node>(ident);
  const std::string addr = node->Addr();
  auto first = t->DialNode(Context::Background(), node->Record(ident.ID));
  ASSERT_OK(first);
  ASSERT_TRUE(CallDelete(*first).ok());

  node->Stop();
  WaitNotReady(*first);
  auto away = t->DialNode(Context::Background(), node->Record(ident.ID));
  EXPECT_FALSE(away);

  node = std::make_unique<Node>(ident, addr);
  auto again = t->DialNode(Context::Background(), node->Record(ident.ID));
  ASSERT_OK(again);
  EXPECT_TRUE(CallDelete(*again).ok());
  EXPECT_EQ(node->handshakes.load(), 1);
  EXPECT_EQ(node->svc.deletes.load(), 1);
}

}  // namespace
}  // namespace nyrda::transport
