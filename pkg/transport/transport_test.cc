/*
 * Runs the transport client against real gRPC servers in the same process, on loopback ports or a
 * Unix socket, with generated test identities. Server puts a TestNode behind TLS; a test dials it
 * with DialNode or DialAddress and makes its calls over the channel it gets back. Tests steer the
 * handler threads through atomics on the node, which must be stored before the request that should
 * meet them, and read the recorded caller identity under the node's mutex. Other tests dial ports
 * that refuse or never answer, and check error text, error class and observer counts.
 */
#include "pkg/transport/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/pb/piecestore_client.h"
#include "pkg/peertls/extensions/extensions.h"
#include "pkg/peertls/tlsopts/credentials.h"
#include "pkg/transport/test_util.h"
#include "testing/support/loopback.h"
#include "testing/support/status_matchers.h"
#include "testing/support/temp_dir.h"

namespace nyrda::transport {
namespace {

using namespace std::chrono_literals;

using testutil::NewIdent;
using testutil::Opts;
using testutil::TestConfig;

// A storage node stand-in: Delete sleeps, Download answers each request
// (or stalls when asked), Upload reads everything.
class TestNode final : public piecestore::Piecestore::Service {
 public:
  // Compared again on each turn of Delete's loop, so a change made by the test thread also affects
  // a call already sleeping.
  std::atomic<int> deleteSleepMs{0};
  // Download looks at this only after it has read a request. Set it before the Write that should
  // go unanswered.
  std::atomic<bool> stall{false};
  // Guards lastPeer, which handler threads write. A test has to hold it while reading.
  std::mutex mu;
  // Empty until a handler has seen a caller with a usable identity; each later such call
  // overwrites it.
  std::optional<NodeID> lastPeer;

  grpc::Status Delete(grpc::ServerContext* ctx, const piecestore::PieceDeleteRequest*,
                      piecestore::PieceDeleteResponse*) override {
    record(*ctx);
    // Sleeping in 10 ms steps lets a cancelled call end within about one step. With deleteSleepMs
    // at 500 the loop makes 50 turns when nobody cancels.
    for (int i = 0; i < deleteSleepMs && !ctx->IsCancelled(); i += 10)
      std::this_thread::sleep_for(10ms);
    return grpc::Status::OK;
  }
  grpc::Status Download(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<piecestore::PieceDownloadResponse,
                                                 piecestore::PieceDownloadRequest>* s) override {
    record(*ctx);
    piecestore::PieceDownloadRequest req;
    while (s->Read(&req)) {
      if (stall) {
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
        // Reached only through cancellation, from the client or from the server's shutdown, so a
        // stalled handler cannot end by itself.
        return grpc::Status::CANCELLED;
      }
      piecestore::PieceDownloadResponse resp;
      if (!s->Write(resp)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status Upload(grpc::ServerContext* ctx,
                      grpc::ServerReader<piecestore::PieceUploadRequest>* r,
                      piecestore::PieceUploadResponse*) override {
    record(*ctx);
    piecestore::PieceUploadRequest req;
    // Read returns false once the client has closed its sending side or the call has broken, and
    // that ends the loop.
    while (r->Read(&req)) {
    }
    return grpc::Status::OK;
  }

 private:
  // Looks the identity up before taking the lock, so the mutex covers just the assignment. A
  // caller without an identity leaves the previous value in place.
  void record(const grpc::ServerContext& ctx) {
    auto peer = identity::PeerIdentityFromContext(ctx);
    std::lock_guard<std::mutex> g(mu);
    if (peer) lastPeer = peer->ID;
  }
};

// Owns one running TestNode and the TLS options it serves with. Every handler runs on gRPC's
// threads, so tests reach the node only through its atomics and mutex.
class Server {
 public:
  explicit Server(const identity::FullIdentity& id) : opts_(Opts(id)) {
    grpc::ServerBuilder b;
    // Port 0 asks the system for a free port. gRPC stores the chosen number in port_ during
    // BuildAndStart, so Addr is right only after the constructor is done.
    b.AddListeningPort("127.0.0.1:0", opts_->ServerOption().Credentials, &port_);
    b.RegisterService(&node_);
    server_ = b.BuildAndStart();
  }
  // Calls still running after one second are cancelled. That is what releases a Download handler
  // left in its stall loop, which would otherwise keep the shutdown waiting.
  ~Server() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  ::node::Node Node(const NodeID& id) const {
    ::node::Node n;
    // The record carries the ID as raw bytes, not as text. The length is passed because the ID may
    // contain zero bytes.
    n.set_id(std::string(reinterpret_cast<const char*>(id.raw.data()), id.raw.size()));
    n.mutable_address()->set_address(Addr());
    return n;
  }
  TestNode& Svc() { return node_; }

 private:
  std::shared_ptr<const tlsopts::Options> opts_;
  TestNode node_;
  int port_ = 0;
  // Declared last so that it is destroyed first: gRPC does not own the registered service, and
  // node_ has to outlive the server that calls it.
  std::unique_ptr<grpc::Server> server_;
};

// A backstop for every call a test makes: should a time-out under test fail to
// fire, the call ends with DEADLINE_EXCEEDED and the test fails instead of
// hanging. Far longer than any time-out the tests wait for.
constexpr auto kBackstop = 30s;
// The deadline takes effect only if it is set before the call starts, so this belongs directly
// after the ClientContext is made.
void Backstop(grpc::ClientContext& rpc) {
  rpc.set_deadline(std::chrono::system_clock::now() + kBackstop);
}

// The request time-out of the tests that wait for it: long enough that a
// loaded machine finishes each single operation well within it.
constexpr auto kRequestTimeout = 1s;

// Counts the dial results reported to observers. The counters are atomic, so it does not matter
// which thread reports.
class CountingObserver : public Observer {
 public:
  void ConnFailure(const Context&, const ::node::Node&, const nyrda::Error&) override {
    ++failures;
  }
  void ConnSuccess(const Context&, const ::node::Node&) override { ++successes; }
  std::atomic<int> failures{0}, successes{0};
};

// Checks both directions of mutual authentication: the client sees the server's ID on the finished
// call, and the node has recorded the client's ID.
TEST(Transport, DialNodeAndAddress) {
  auto serverIdent = NewIdent();
  Server server(serverIdent);
  auto clientIdent = NewIdent();
  auto obs = std::make_shared<CountingObserver>();
  auto base = NewClient(Opts(clientIdent));
  auto t = base->WithObservers({obs});
  EXPECT_EQ(t->Identity().ID, clientIdent.ID);

  auto conn = t->DialNode(Context::Background(), server.Node(serverIdent.ID));
  ASSERT_OK(conn);
  // The count is read straight after the dial, so observers have to be told before DialNode
  // returns.
  EXPECT_EQ(obs->successes.load(), 1);

  auto stub = piecestore::Piecestore::NewStub(*conn);
  grpc::ClientContext rpc;
  Backstop(rpc);
  piecestore::PieceDeleteResponse resp;
  ASSERT_TRUE(stub->Delete(&rpc, {}, &resp).ok());
  // The peer's certificates become available through the context once the call has connected,
  // hence the lookup after Delete and not before it.
  auto peer = identity::PeerIdentityFromContext(rpc);
  ASSERT_OK(peer);
  EXPECT_EQ(peer->ID, serverIdent.ID);
  {
    std::lock_guard<std::mutex> g(server.Svc().mu);
    ASSERT_TRUE(server.Svc().lastPeer);
    EXPECT_EQ(*server.Svc().lastPeer, clientIdent.ID);
  }

  auto byAddr = t->DialAddress(Context::Background(), server.Addr());
  ASSERT_OK(byAddr);
  // Each dial gives a channel of its own, even to the same server.
  EXPECT_NE(byAddr->get(), conn->get());
}

// Malformed node records are refused with a fixed message. No server is started, since none of
// these cases should get as far as a connection.
TEST(Transport, NodeRecordChecks) {
  auto t = NewClient(Opts(NewIdent()));
  ::node::Node noAddr;
  noAddr.set_id(std::string(32, '\x01'));
  auto r = t->DialNode(Context::Background(), noAddr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transport error: no address");
  // An address message that is present but empty counts as no address at all, just like a missing
  // one.
  noAddr.mutable_address()->set_address("");
  EXPECT_EQ(t->DialNode(Context::Background(), noAddr).error().Text(),
            "transport error: no address");

  ::node::Node zero;
  // Nothing needs to listen here: the missing ID is reported instead of a connection error, which
  // shows that the ID is checked first.
  zero.mutable_address()->set_address("127.0.0.1:1");
  auto z = t->DialNode(Context::Background(), zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "tlsopts error: no ID specified for DialOption");
  zero.set_id(std::string(32, '\0'));
  EXPECT_EQ(t->DialNode(Context::Background(), zero).error().Text(),
            "tlsopts error: no ID specified for DialOption");

  auto e = t->DialAddress(Context::Background(), "");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Has(Error));
}

// A node address from a peer names a TCP host and port: a target scheme in it
// (here a Unix socket where a valid node listens) is not followed.
TEST(Transport, NodeAddressIsHostAndPortOnly) {
  testsupport::TempDir dir("transport_unix");
  std::string sock = "unix:" + dir.Join("node.sock");
  auto serverIdent = NewIdent();
  auto opts = Opts(serverIdent);
  // Declared before the server, so it is destroyed after it.
  TestNode svc;
  grpc::ServerBuilder b;
  b.AddListeningPort(sock, opts->ServerOption().Credentials);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto t = NewClient(Opts(NewIdent()));
  ::node::Node n;
  n.set_id(std::string(reinterpret_cast<const char*>(serverIdent.ID.raw.data()),
                       serverIdent.ID.raw.size()));
  n.mutable_address()->set_address(sock);
  // Bounds the dial to one second. The error class is what the test looks at, not how quickly the
  // refusal comes.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 1s);
  auto r = t->DialNode(ctx, n);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(Error)) << r.error().Text();
  // The same socket is reachable on purpose through an address of our own.
  EXPECT_TRUE(t->DialAddress(Context::Background(), sock));

  // Shut down here explicitly because this test builds its server directly and not through the
  // Server class, whose destructor would do it.
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// Peers whose certificates a check refuses: the dial fails at once with the
// reason.
TEST(Transport, RefusedPeers) {
  auto clientIdent = NewIdent();

  // A valid chain whose CA hashes to another node ID.
  auto good = NewIdent();
  Server goodServer(good);
  auto other = NewIdent();
  auto t = NewClient(Opts(clientIdent));
  auto wrong = t->DialNode(Context::Background(), goodServer.Node(other.ID));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Has(Error));
  // The error carries both classes, the transport's own and that of the TLS options below it, so
  // callers can test for either.
  EXPECT_TRUE(wrong.error().Has(tlsopts::Error));
  EXPECT_NE(wrong.error().Text().find("peer ID did not match requested ID"), std::string::npos)
      << wrong.error().Text();
  // Only the version byte differs: still refused.
  NodeID versioned = good.ID;
  versioned.raw[31] = std::byte{1};
  auto v = t->DialNode(Context::Background(), goodServer.Node(versioned));
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("peer ID did not match requested ID"), std::string::npos);

  // A leaf not signed by the CA it presents.
  auto ca1 = identity::NewCA(Context::Background(), {});
  auto ca2 = identity::NewCA(Context::Background(), {});
  ASSERT_TRUE(ca1 && ca2);
  auto broken = ca1->NewIdentity();
  ASSERT_TRUE(broken);
  // The CA and the ID are swapped together. The presented ID then matches the one dialled below,
  // which leaves the leaf's signature, made by ca1, as the only thing wrong.
  broken->CA = ca2->Cert;
  broken->ID = ca2->ID;
  Server brokenServer(*broken);
  auto b = t->DialNode(Context::Background(), brokenServer.Node(ca2->ID));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Has(peertls::ErrVerifyCertificateChain)) << b.error().Text();
  // An ID mismatch would carry this class, so its absence shows that the chain check refused the
  // peer.
  EXPECT_FALSE(b.error().Has(tlsopts::Error));

  // A CA outside the whitelist.
  testsupport::TempDir dir("transport_test");
  auto wl = dir.Path() / "whitelist.pem";
  {
    // The enclosing block closes the stream, so the whitelist is fully on disk before NewClient
    // receives options that name it.
    std::ofstream f(wl);
    f << tlsopts::CertsToPEM({ca1->Cert.raw});
  }
  auto cfg = TestConfig();
  cfg.UsePeerCAWhitelist = true;
  cfg.PeerCAWhitelistPath = wl.string();
  auto wt = NewClient(Opts(clientIdent, cfg));
  // Dialled by address so that no node ID takes part. The server is the same good one as above,
  // and only its CA, which is not ca1, can be the reason.
  auto w = wt->DialAddress(Context::Background(), goodServer.Addr());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Has(peertls::ErrVerifyCAWhitelist)) << w.error().Text();
  // The leaf under a whitelisted CA is accepted.
  auto underCA1 = ca1->NewIdentity();
  Server wlServer(*underCA1);
  EXPECT_TRUE(wt->DialNode(Context::Background(), wlServer.Node(ca1->ID)));

  // A CA stating an identity version the client does not accept.
  auto key = pkcrypto::GeneratePrivateKey();
  auto caTmpl = peertls::CATemplate();
  ASSERT_TRUE(key && caTmpl);
  // The extension has to be in the template before the certificate is created, because the
  // signature covers it.
  ASSERT_TRUE(extensions::AddExtraExtension(
      *caTmpl,
      {pkcrypto::Extension{std::string(extensions::IdentityVersionExtID), false, {std::byte{1}}}}));
  auto caCert = peertls::CreateSelfSignedCertificate(*key, *caTmpl);
  ASSERT_TRUE(caCert);
  auto leafKey = pkcrypto::GeneratePrivateKey();
  auto leafTmpl = peertls::LeafTemplate();
  // Signed with the CA's own key, so the chain itself is valid and the stated version is what
  // remains to be refused.
  auto leaf = peertls::CreateCertificate(*pkcrypto::PublicKeyFromPrivate(*leafKey), *key, *leafTmpl,
                                         *caCert);
  ASSERT_TRUE(leaf);
  // The ID stays empty since the client dials by address and names no ID to compare.
  identity::FullIdentity v1{{}, *caCert, *leaf, NodeID{}, *leafKey};
  Server v1Server(v1);
  auto bad = t->DialAddress(Context::Background(), v1Server.Addr());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(Error));
  EXPECT_TRUE(bad.error().Has(peertls::ErrVerifyPeerCert)) << bad.error().Text();
}

TEST(Transport, ServerRefusesClientWithoutCertificate) {
  auto ident = NewIdent();
  Server server(ident);
  grpc::experimental::TlsChannelCredentialsOptions o;
  // The client's own checks are switched off so that it does not refuse the server first. The
  // failure then comes from the server, which was shown no certificate.
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  auto ch = grpc::CreateChannel(server.Addr(), grpc::experimental::TlsCredentials(o));
  auto stub = piecestore::Piecestore::NewStub(ch);
  grpc::ClientContext rpc;
  Backstop(rpc);
  piecestore::PieceDeleteResponse resp;
  auto st = stub->Delete(&rpc, {}, &resp);
  // Refused at the handshake, not left waiting.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
}

// A port held bound but not listening: connections to it are refused, and no
// other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the zero-initialised struct, so bind picks a free one and getsockname
    // below reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The descriptor stays open for the object's whole life, which keeps the port reserved. listen
  // is never called on it.
  ~RefusingPort() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A refused connection is not temporary: the dial fails at once (well before
// its long context ends), in class "transport error", and observers hear of it.
TEST(Transport, RefusedConnectionFailsAtOnce) {
  auto obs = std::make_shared<CountingObserver>();
  auto t = NewClient(Opts(NewIdent()))->WithObservers({obs});
  RefusingPort refusing;
  std::string addr = refusing.Addr();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kBackstop);
  ::node::Node n;
  // Any non-zero ID will do, as the connection fails before a certificate could be compared with
  // it.
  n.set_id(std::string(32, '\x05'));
  n.mutable_address()->set_address(addr);
  auto d = t->DialNode(ctx, n);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "transport error: grpc: connection to " + addr + " failed");
  EXPECT_EQ(obs->failures.load(), 1);
  auto a = t->DialAddress(ctx, addr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "transport error: grpc: connection to " + addr + " failed");
  // The context is still live, which proves that both dials ended through the refusal and not by
  // running out of time.
  EXPECT_FALSE(ctx.Done());
}

TEST(Transport, CancelAndDeadlineWhileNothingAnswers) {
  auto t = NewClient(Opts(NewIdent()));
  testsupport::SilentListener silent;  // no TLS handshake is ever answered
  ASSERT_TRUE(silent.Ok());
  std::string addr = silent.Address();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Cancels from a second thread while the dial below blocks this one. The jthread joins at the
  // end of the test.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = t->DialAddress(ctx, addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  // A cancelled dial gives back the bare context error, whereas the expired deadline below is
  // wrapped in the transport class.
  EXPECT_FALSE(r.error().Has(Error));

  auto obs = std::make_shared<CountingObserver>();
  auto to = t->WithObservers({obs});
  // No canceller takes part this time: the context's own 300 ms limit ends the dial, and the
  // observer must count that as a failure.
  auto [dctx, dcancel] = context::WithTimeout(Context::Background(), 300ms);
  ::node::Node n;
  n.set_id(std::string(32, '\x05'));
  n.mutable_address()->set_address(addr);
  auto d = to->DialNode(dctx, n);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "transport error: context deadline exceeded");
  EXPECT_EQ(obs->failures.load(), 1);
  EXPECT_EQ(obs->successes.load(), 0);
}

TEST(Transport, UnaryTimeout) {
  auto serverIdent = NewIdent();
  Server server(serverIdent);
  // Ten seconds lies between the one-second request time-out and the 30-second backstop, so a
  // time-out that works always ends the call first.
  server.Svc().deleteSleepMs = 10000;  // ends early once the call is cancelled
  auto t = NewClientWithTimeout(Opts(NewIdent()), kRequestTimeout);
  auto conn = t->DialNode(Context::Background(), server.Node(serverIdent.ID));
  ASSERT_OK(conn);
  auto stub = piecestore::Piecestore::NewStub(*conn);
  {
    grpc::ClientContext rpc;
    Backstop(rpc);
    piecestore::PieceDeleteResponse resp;
    auto st = stub->Delete(&rpc, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // The backstop would end the call with the same code, so the message is checked as well.
    EXPECT_EQ(st.error_message(), "context deadline exceeded");
  }
  // A caller's own unary interceptor replaces the time-out.
  server.Svc().deleteSleepMs = 500;
  auto conn2 = t->DialNode(Context::Background(), server.Node(serverIdent.ID),
                           {WithUnaryInterceptor(nullptr)});
  ASSERT_TRUE(conn2);
  auto stub2 = piecestore::Piecestore::NewStub(*conn2);
  grpc::ClientContext rpc;
  Backstop(rpc);
  piecestore::PieceDeleteResponse resp;
  EXPECT_TRUE(stub2->Delete(&rpc, {}, &resp).ok());
}

TEST(Transport, StreamOperationTimeout) {
  auto serverIdent = NewIdent();
  Server server(serverIdent);
  auto t = NewClientWithTimeout(Opts(NewIdent()), kRequestTimeout);
  auto conn = t->DialNode(Context::Background(), server.Node(serverIdent.ID));
  ASSERT_TRUE(conn);
  auto stub = piecestore::Piecestore::NewStub(*conn);

  {
    grpc::ClientContext rpc;
    Backstop(rpc);
    auto s = stub->Download(&rpc);
    piecestore::PieceDownloadRequest req;
    piecestore::PieceDownloadResponse resp;
    ASSERT_TRUE(s->Write(req));
    ASSERT_TRUE(s->Read(&resp));
    // Idle for longer than the time-out between operations: still open.
    std::this_thread::sleep_for(kRequestTimeout + 500ms);
    // Works only if the time-out is measured for each send or receive. One timer for the whole
    // stream would have run out during the 1.5 s pause.
    ASSERT_TRUE(s->Write(req));
    ASSERT_TRUE(s->Read(&resp));
    // The node stops answering while a receive waits: the stream is cancelled.
    server.Svc().stall = true;
    // The flag is already set when the node reads this request, so the send succeeds and only the
    // following receive is left waiting.
    ASSERT_TRUE(s->Write(req));
    EXPECT_FALSE(s->Read(&resp));
    auto st = s->Finish();
    // CANCELLED tells the operation time-out apart from the backstop, which would give
    // DEADLINE_EXCEEDED.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  }
  server.Svc().stall = false;
  {
    // A client stream closes its sending side and finishes normally.
    grpc::ClientContext rpc;
    Backstop(rpc);
    piecestore::PieceUploadResponse resp;
    auto w = stub->Upload(&rpc, &resp);
    piecestore::PieceUploadRequest req;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write(req));
    ASSERT_TRUE(w->WritesDone());
    // The pause of 1.2 s comes after the last send and before Finish, and must not count against
    // either of them.
    std::this_thread::sleep_for(kRequestTimeout + 200ms);
    EXPECT_TRUE(w->Finish().ok());
  }
}

TEST(Transport, ProtocolStubsKeepTheTimeouts) {
  auto serverIdent = NewIdent();
  Server server(serverIdent);
  auto t = NewClientWithTimeout(Opts(NewIdent()), kRequestTimeout);
  auto conn = t->DialNode(Context::Background(), server.Node(serverIdent.ID));
  ASSERT_TRUE(conn);
  // The same time-outs are checked through the project's client wrapper. It takes a Context, so
  // the backstop comes from ctx and not from a ClientContext deadline.
  auto client = pb::NewPiecestoreClient(*conn);
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kBackstop);
  auto stream = client->Download(ctx);
  ASSERT_OK(stream);
  ASSERT_TRUE((*stream)->Send({}));
  ASSERT_TRUE((*stream)->Recv());
  auto peer = identity::PeerIdentityFromContext((*stream)->RPCContext());
  ASSERT_OK(peer);
  EXPECT_EQ(peer->ID, serverIdent.ID);
  server.Svc().stall = true;
  ASSERT_TRUE((*stream)->Send({}));
  auto r = (*stream)->Recv();
  ASSERT_FALSE(r);
  // The wrapper reports the gRPC status code as the error's code.
  EXPECT_EQ(r.error().Code(), static_cast<int>(grpc::StatusCode::CANCELLED)) << r.error().Text();
  (void)(*stream)->CloseSend();
  // The stream is released before its context is cancelled.
  stream->reset();
  cancel();
}

TEST(Transport, ConcurrentDials) {
  auto serverIdent = NewIdent();
  Server server(serverIdent);
  auto t = NewClient(Opts(NewIdent()));
  std::atomic<int> ok{0};
  {
    // Leaving the block joins all four threads. That is needed before ok is read and before the
    // objects captured by reference go away.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        auto c = t->DialNode(Context::Background(), server.Node(serverIdent.ID));
        if (c) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace nyrda::transport
