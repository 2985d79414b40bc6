/*
 * Exercises the metainfo client from three sides: against a running test network, against a
 * loopback port that imitates a satellite outage, and against a scripted stub that returns
 * prepared answers. The network tests share one satellite for the whole suite, while the outage
 * test starts its own because it stops the satellite. In the stub tests a request passes through a
 * real Metainfo into the stub, which records it and returns a prepared response or error, so both
 * directions of the translation can be checked. The last group concentrates on putting download
 * limits into piece order, first with chosen cases and then with random ones.
 */
#include "uplink/metainfo/metainfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"
#include "platform/monitor/monitor.h"
#include "storage/storage.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/network.h"

namespace nyrda::metainfo {
namespace {

using grpc::StatusCode;

Context Bg() { return Context::Background(); }

// Gives distinct, repeatable node IDs by writing i + 1 into the first byte. The added one keeps
// number 0 from having a zero first byte; numbers must stay below 255, since the byte would wrap
// to zero there.
NodeID NodeNumber(int i) {
  NodeID id;
  id.raw[0] = std::byte(i + 1);
  return id;
}

// ---------------------------------------------------------------------------
// Against the test network's satellite.

class MetainfoNetwork : public ::testing::Test {
 protected:
  // The network is started once and reused by every test of the fixture, so whatever a test
  // commits stays visible to the next one unless it deletes it. Four storage nodes are what the
  // four-piece upload below relies on.
  static void SetUpTestSuite() {
    net_.Start([] { return testnet::Network::Start({.StorageNodes = 4}); });
  }
  static void TearDownTestSuite() { net_.Stop(); }
  // A network that failed to start stops each test here, before its body touches net_.
  void SetUp() override { ASSERT_TRUE(net_.Ready()); }

  // Returns nullptr after a failed dial, because EXPECT_OK records the failure without leaving the
  // function; callers therefore assert the pointer before using it. The transport client is local
  // and is released on return, so the client given back has to work without this handle to it.
  std::shared_ptr<Metainfo> Dial(const std::string& key, std::chrono::nanoseconds requestTimeout =
                                                             transport::defaultRequestTimeout) {
    auto tc = transport::NewClientWithTimeout(net_->UplinkTLSOptions(), requestTimeout);
    auto m = NewClient(Bg(), *tc, net_->SatelliteAddress(), key);
    EXPECT_OK(m);
    return m ? *m : nullptr;
  }

  static ::pointerdb::Pointer Inline(std::string data, std::string metadata) {
    ::pointerdb::Pointer p;
    p.set_type(::pointerdb::Pointer::INLINE);
    // The size has to be read before the next line moves data away. For "hello" it is 5, which the
    // lifecycle test reads back.
    p.set_segment_size(static_cast<int64_t>(data.size()));
    p.set_inline_segment(std::move(data));
    p.set_metadata(std::move(metadata));
    return p;
  }

  static inline testsupport::SuiteScoped<testnet::Network> net_;
};

// Takes one inline segment through commit, info, read, list and delete. The steps depend on each
// other: the listing expects exactly the entry committed here, and the closing calls expect the
// deletion to have happened.
TEST_F(MetainfoNetwork, InlineSegmentLifecycle) {
  auto m = Dial(net_->APIKey());
  ASSERT_TRUE(m);

  auto saved = m->CommitSegment(Bg(), "bucket", "dir/a", -1, Inline("hello", "meta"), {});
  ASSERT_OK(saved);
  EXPECT_EQ(saved->inline_segment(), "hello");
  // The pointer sent had no creation date, so finding one shows that the result is the satellite's
  // saved copy and not the caller's pointer handed back.
  EXPECT_TRUE(saved->has_creation_date());

  auto info = m->SegmentInfo(Bg(), "bucket", "dir/a", -1);
  ASSERT_OK(info);
  EXPECT_EQ(info->metadata(), "meta");
  EXPECT_EQ(info->segment_size(), 5);

  auto read = m->ReadSegment(Bg(), "bucket", "dir/a", -1);
  ASSERT_OK(read);
  EXPECT_EQ(read->Pointer.inline_segment(), "hello");
  EXPECT_TRUE(read->Limits.empty());

  // The prefix is given without a trailing slash, and the path comes back relative to it: "dir/a"
  // is listed as "a". With all flag bits set the entry is expected to carry its metadata.
  auto list = m->ListSegments(Bg(), "bucket", "dir", "", "", false, 0, 0xffffffff);
  ASSERT_OK(list);
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].Path, "a");
  ASSERT_TRUE(list->Items[0].Pointer);
  EXPECT_EQ(list->Items[0].Pointer->metadata(), "meta");
  EXPECT_FALSE(list->Items[0].IsPrefix);
  EXPECT_FALSE(list->More);

  auto del = m->DeleteSegment(Bg(), "bucket", "dir/a", -1);
  ASSERT_OK(del);
  EXPECT_TRUE(del->empty());

  // Gone: the three reading operations tell it with the key-value class.
  auto gone = m->SegmentInfo(Bg(), "bucket", "dir/a", -1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(storage::ErrKeyNotFound));
  // The two classes exclude each other: a missing segment is not additionally wrapped in Error, so
  // a caller testing for Error does not catch it.
  EXPECT_FALSE(gone.error().Has(Error));
  EXPECT_TRUE(gone.error().Text().starts_with("key not found: rpc error: code = NotFound"))
      << gone.error().Text();
  EXPECT_EQ(gone.error().Code(), static_cast<int>(StatusCode::NOT_FOUND));
  auto readGone = m->ReadSegment(Bg(), "bucket", "dir/a", -1);
  ASSERT_FALSE(readGone);
  EXPECT_TRUE(readGone.error().Has(storage::ErrKeyNotFound));
  auto delGone = m->DeleteSegment(Bg(), "bucket", "dir/a", -1);
  ASSERT_FALSE(delGone);
  EXPECT_TRUE(delGone.error().Has(storage::ErrKeyNotFound));
}

// Total is 4 and so is the number of storage nodes in the network, so the satellite must return
// four limits, each present and each with a node address to dial.
TEST_F(MetainfoNetwork, CreateSegmentHandsOutOneLimitPerPiece) {
  auto m = Dial(net_->APIKey());
  ASSERT_TRUE(m);
  ::pointerdb::RedundancyScheme rs;
  rs.set_min_req(2);
  rs.set_repair_threshold(3);
  rs.set_success_threshold(4);
  rs.set_total(4);
  rs.set_erasure_share_size(256);
  auto created =
      m->CreateSegment(Bg(), "bucket", "", -1, &rs, 4096, Time::Now().Add(std::chrono::hours(1)));
  ASSERT_OK(created);
  ASSERT_EQ(created->Limits.size(), 4u);
  EXPECT_FALSE(created->RootPieceID.IsZero());
  for (const auto& l : created->Limits) {
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->has_limit());
    EXPECT_FALSE(l->storage_node_address().address().empty());
  }
}

// The satellite refuses a call without exactly one matching "apikey" entry,
// so every success here shows that the key went out exactly once.
TEST_F(MetainfoNetwork, EveryCallCarriesTheAPIKey) {
  auto good = Dial(net_->APIKey());
  ASSERT_TRUE(good);
  // Repeating the call on one connection would expose a key that is added again with each call:
  // the first call would pass and a later one would be refused.
  for (int i = 0; i < 3; i++) {
    auto list = good->ListSegments(Bg(), "bucket", "", "", "", true, 0, 0);
    ASSERT_OK(list);
  }

  // Dialing succeeds even with a wrong key; the refusal comes with the first call. That is why the
  // client is asserted to exist here and the calls after it are asserted to fail.
  auto bad = Dial("not the key");
  ASSERT_TRUE(bad);
  auto list = bad->ListSegments(Bg(), "bucket", "", "", "", true, 0, 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Has(Error));
  EXPECT_EQ(list.error().Code(), static_cast<int>(StatusCode::UNAUTHENTICATED));
  // SegmentInfo does translate NotFound, so it is used to show that an authentication failure
  // stays in Error and is not mistaken for a missing segment.
  auto info = bad->SegmentInfo(Bg(), "bucket", "x", -1);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Has(Error));
  EXPECT_FALSE(info.error().Has(storage::ErrKeyNotFound));
}

// The connection's request time-out does not apply to metainfo calls: with
// a time-out that ends before any call could, calls still succeed.
TEST_F(MetainfoNetwork, CallsHaveNoTransportTimeout) {
  auto m = Dial(net_->APIKey(), std::chrono::nanoseconds(1));
  ASSERT_TRUE(m);
  for (int i = 0; i < 5; i++) {
    auto list = m->ListSegments(Bg(), "bucket", "", "", "", true, 0, 0);
    ASSERT_OK(list);
  }
}

TEST_F(MetainfoNetwork, CallsEndWithTheCallersContext) {
  auto m = Dial(net_->APIKey());
  ASSERT_TRUE(m);
  auto [ctx, cancel] = context::WithCancel(Bg());
  // Cancelling before the call removes any race with the satellite's answer, so CANCELLED is the
  // one expected code.
  cancel();
  auto list = m->ListSegments(ctx, "bucket", "", "", "", true, 0, 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Has(Error));
  EXPECT_EQ(list.error().Code(), static_cast<int>(StatusCode::CANCELLED));
}

// Needs no network, only an identity and TLS options made on the spot. The error must belong to
// both classes at once, with the metainfo prefix outermost in its text.
TEST(MetainfoDial, FailureIsWrappedInTheClass) {
  auto ident = testnet::NewTestIdentity();
  ASSERT_OK(ident);
  auto tls = testnet::NewUplinkTLSOptions(*ident);
  ASSERT_OK(tls);
  auto tc = transport::NewClient(*tls);
  // Nothing listens on port 1 of the loopback interface.
  auto m = NewClient(Bg(), *tc, "127.0.0.1:1", "key");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Has(Error));
  EXPECT_TRUE(m.error().Has(transport::Error));
  EXPECT_TRUE(m.error().Text().starts_with("metainfo error: transport error: "))
      << m.error().Text();
}

// Counts the connections made to a loopback address while the satellite is
// away from it: each is accepted and closed at once, so every one of them is
// a failed connection attempt of the client.
class attemptCounter {
 public:
  explicit attemptCounter(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of the stopped satellite may linger in TIME_WAIT, and without address reuse the
    // bind could fail because of them.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The thread is started only when both bind and listen succeeded. After a failure Ok() is
    // false and the count stays 0, which would otherwise look like a client that never tried.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 64) == 0;
    if (ok_) {
      thread_ = std::jthread([this] {
        for (;;) {
          // Blocks until a connection arrives or the destructor shuts the listener down. The
          // thread does not watch for a stop request, so the shutdown is what ends it.
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;  // the listener was shut down
          ::close(c);
          count_++;
        }
      });
    }
  }
  // The order matters: the shutdown wakes the blocked accept, assigning an empty jthread joins the
  // old one, and only then is the descriptor closed. Closing before the join could leave the
  // thread accepting on a number the system has already given to something else.
  ~attemptCounter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  int Count() const { return count_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // Atomic because the accepting thread increments it while the test thread may read it.
  std::atomic<int> count_{0};
  std::jthread thread_;
};

// During an outage in which calls keep coming, the kept satellite connection
// keeps trying to connect about once a second (the RPC framework's own wait
// between attempts grows to two minutes), so it is back soon after the
// satellite is, however long the outage was.
TEST(MetainfoOutage, ConnectionKeepsTryingAndRecoversAfterTheSatelliteReturns) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Uses its own network, since stopping the satellite of the shared one would break the other
  // tests.
  auto net = testnet::Network::Start({.StorageNodes = 1});
  ASSERT_OK(net);
  auto tc = transport::NewClient((*net)->UplinkTLSOptions());
  auto m = NewClient(Bg(), *tc, (*net)->SatelliteAddress(), (*net)->APIKey());
  ASSERT_OK(m);
  // One full round trip; false covers every kind of failure, which is enough to tell an outage
  // from a working connection.
  auto reached = [&] {
    auto list = (*m)->ListSegments(Bg(), "bucket", "", "", "", true, 0, 0);
    return list.has_value();
  };
  // Proves that the connection worked before the outage, so the later success is a recovery and
  // not a first connect.
  ASSERT_TRUE(reached());

  ASSERT_TRUE((*net)->StopSatellite());
  int attempts = 0;
  {
    // The block limits the counter's lifetime: it occupies the satellite's address and must be
    // gone before StartSatellite needs that address again.
    attemptCounter counter((*net)->SatelliteAddress());
    ASSERT_TRUE(counter.Ok());
    // 20 s of a client calling about 20 times a second. Under the
    // framework's default (1 s, growing 1.6 times per attempt) that is about
    // 6 attempts; at most 1 s apart, about 20.
    const auto outageEnd = Clock::now() + 20s;
    // The 50 ms pause keeps calls coming, at most about 400 over the outage. Each of them must
    // fail, because the counter closes connections without answering.
    while (Clock::now() < outageEnd) {
      EXPECT_FALSE(reached());
      (void)context::Sleep(Bg(), 50ms);
    }
    // Read while the counter still exists; it is destroyed at the end of this block.
    attempts = counter.Count();
  }
  ::testing::Test::RecordProperty("attempts", attempts);
  // The bound lies between the two estimates. With waits of 1, 1.6, 2.56, 4.1 and 6.6 s, attempts
  // fall at about 0, 1, 2.6, 5.2, 9.3 and 15.8 s, six in all; one per second gives about 20.
  // Twelve tells them apart and leaves room for a slow machine.
  EXPECT_GE(attempts, 12) << "connection attempts during 20 s of outage";
  ASSERT_TRUE((*net)->StartSatellite());
  // The clock starts once StartSatellite has returned, so the satellite's own start-up is not
  // counted as recovery time.
  const auto back = Clock::now();
  while (!reached()) {
    ASSERT_LT(Clock::now() - back, 30s) << "the satellite connection never recovered";
    (void)context::Sleep(Bg(), 50ms);
  }
  ::testing::Test::RecordProperty(
      "recovery_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
}

// ---------------------------------------------------------------------------
// Against a scripted stub, for answers the satellite never gives.

class fakeStub final : public pb::MetainfoClient {
 public:
  // Each optional keeps the latest request of its kind and is overwritten by the next one; an
  // empty optional means that the operation has not reached the stub.
  std::optional<::metainfo::SegmentWriteRequest> create;
  std::optional<::metainfo::SegmentCommitRequest> commit;
  std::optional<::metainfo::SegmentInfoRequest> info;
  std::optional<::metainfo::SegmentDownloadRequest> download;
  std::optional<::metainfo::SegmentDeleteRequest> del;
  std::optional<::metainfo::ListSegmentsRequest> list;
  // Counts calls of every operation, failed ones included. Comparing it before and after shows
  // that nothing was sent, which the kept requests cannot show once an earlier call has filled
  // them.
  int calls = 0;

  // While set, every operation returns this error in place of its prepared response.
  std::optional<errs::Error> fail;
  ::metainfo::SegmentWriteResponse createResp;
  ::metainfo::SegmentCommitResponse commitResp;
  ::metainfo::SegmentInfoResponse infoResp;
  ::metainfo::SegmentDownloadResponse downloadResp;
  ::metainfo::SegmentDeleteResponse deleteResp;
  ::metainfo::ListSegmentsResponse listResp;

  // Common end of all operations: counts the call, then gives the error if one is set, otherwise a
  // copy of the response. The prepared response is left intact and can answer several calls.
  template <typename Resp>
  Result<Resp> answer(const Resp& r) {
    calls++;
    if (fail) return std::unexpected(*fail);
    return r;
  }
  Result<::metainfo::SegmentWriteResponse> CreateSegment(const Context&,
                                                         const ::metainfo::SegmentWriteRequest& in,
                                                         const pb::CallOptions&) override {
    // The request is recorded before the answer is chosen, so it can be inspected even when the
    // call fails. The other operations do the same.
    create = in;
    return answer(createResp);
  }
  Result<::metainfo::SegmentCommitResponse> CommitSegment(
      const Context&, const ::metainfo::SegmentCommitRequest& in, const pb::CallOptions&) override {
    commit = in;
    return answer(commitResp);
  }
  Result<::metainfo::SegmentInfoResponse> SegmentInfo(const Context&,
                                                      const ::metainfo::SegmentInfoRequest& in,
                                                      const pb::CallOptions&) override {
    info = in;
    return answer(infoResp);
  }
  Result<::metainfo::SegmentDownloadResponse> DownloadSegment(
      const Context&, const ::metainfo::SegmentDownloadRequest& in,
      const pb::CallOptions&) override {
    download = in;
    return answer(downloadResp);
  }
  Result<::metainfo::SegmentDeleteResponse> DeleteSegment(
      const Context&, const ::metainfo::SegmentDeleteRequest& in, const pb::CallOptions&) override {
    del = in;
    return answer(deleteResp);
  }
  Result<::metainfo::ListSegmentsResponse> ListSegments(const Context&,
                                                        const ::metainfo::ListSegmentsRequest& in,
                                                        const pb::CallOptions&) override {
    list = in;
    return answer(listResp);
  }
};

// The client owns the stub, and stub is a plain pointer to the same object for scripting and
// inspection. It is valid as long as this Faked lives.
struct Faked {
  fakeStub* stub;
  Metainfo client;
};

std::unique_ptr<Faked> NewFaked() {
  auto s = std::make_unique<fakeStub>();
  // The pointer must be taken before the move, after which s is null.
  auto* raw = s.get();
  return std::unique_ptr<Faked>(new Faked{raw, Metainfo(std::move(s))});
}

TEST(MetainfoErrors, NotFoundIsKeyNotFoundOnlyWhereItMeansAMissingSegment) {
  struct Case {
    const char* op;
    std::function<Status(Metainfo&)> call;
    // Whether the operation turns NOT_FOUND into the key-value class; for other codes the loop
    // expects Error regardless of this flag.
    bool keyNotFound;
  };
  // Reduces the different result types to a plain Status so that one table can hold all six
  // operations. The value is dropped and the error kept.
  auto st = [](auto r) -> Status {
    if (r) return Ok();
    return std::unexpected(r.error());
  };
  std::vector<Case> cases = {
      {"SegmentInfo", [&](Metainfo& m) { return st(m.SegmentInfo(Bg(), "b", "p", -1)); }, true},
      {"ReadSegment", [&](Metainfo& m) { return st(m.ReadSegment(Bg(), "b", "p", -1)); }, true},
      {"DeleteSegment", [&](Metainfo& m) { return st(m.DeleteSegment(Bg(), "b", "p", -1)); }, true},
      {"CreateSegment",
       [&](Metainfo& m) { return st(m.CreateSegment(Bg(), "b", "", -1, nullptr, 1, Time())); },
       false},
      {"CommitSegment",
       [&](Metainfo& m) { return st(m.CommitSegment(Bg(), "b", "p", -1, {}, {})); }, false},
      {"ListSegments",
       [&](Metainfo& m) { return st(m.ListSegments(Bg(), "b", "", "", "", false, 0, 0)); }, false},
  };
  for (const auto& c : cases) {
    // INTERNAL is the counter-check: even the three translating operations must leave it in Error.
    for (auto code : {StatusCode::NOT_FOUND, StatusCode::INTERNAL}) {
      auto f = NewFaked();
      f->stub->fail = pb::RPCError(code, "nope");
      auto r = c.call(f->client);
      ASSERT_FALSE(r) << c.op;
      // ReadSegment with NOT_FOUND gives true, ReadSegment with INTERNAL false, and ListSegments
      // with NOT_FOUND false as well. The checks below then require exactly one of the two
      // classes.
      bool knf = c.keyNotFound && code == StatusCode::NOT_FOUND;
      EXPECT_EQ(r.error().Has(storage::ErrKeyNotFound), knf) << c.op << " " << r.error().Text();
      EXPECT_EQ(r.error().Has(Error), !knf) << c.op;
      EXPECT_TRUE(r.error().Text().starts_with(knf ? "key not found: rpc error: "
                                                   : "metainfo error: rpc error: "))
          << c.op << " " << r.error().Text();
      EXPECT_EQ(r.error().Code(), static_cast<int>(code)) << c.op;
    }
  }
}

TEST(MetainfoMonitoring, EveryOperationOpensATask) {
  auto& scope = monitor::Package("uplink/metainfo");
  const std::vector<std::string> ops = {"CommitSegment", "CreateSegment", "DeleteSegment",
                                        "ListSegments",  "ReadSegment",   "SegmentInfo"};
  std::map<std::string, int64_t> before;
  // Earlier tests in the same process may already have raised these counters, so the test compares
  // against a starting value and not against zero.
  for (const auto& op : ops) before[op] = scope.FuncNamed(op).Stats().calls;
  auto f = NewFaked();
  EXPECT_TRUE(f->client.CommitSegment(Bg(), "b", "p", -1, {}, {}));
  EXPECT_TRUE(f->client.CreateSegment(Bg(), "b", "", -1, nullptr, 1, Time()));
  EXPECT_TRUE(f->client.DeleteSegment(Bg(), "b", "p", -1));
  EXPECT_TRUE(f->client.ListSegments(Bg(), "b", "", "", "", false, 0, 0));
  EXPECT_TRUE(f->client.ReadSegment(Bg(), "b", "p", -1));
  EXPECT_TRUE(f->client.SegmentInfo(Bg(), "b", "p", -1));
  // Exactly one more call each: an operation that opened its task twice, or ran through another
  // one of the six, would fail here.
  for (const auto& op : ops) EXPECT_EQ(scope.FuncNamed(op).Stats().calls, before[op] + 1) << op;
}

TEST(MetainfoRequests, CreateSegmentFields) {
  auto f = NewFaked();
  // Thirty-two equal bytes make a full-length piece ID; checking its last byte later shows that
  // the whole of it was carried over.
  f->stub->createResp.set_root_piece_id(std::string(32, '\x07'));
  f->stub->createResp.add_addressed_limits()->mutable_limit()->set_limit(1);
  f->stub->createResp.add_addressed_limits()->mutable_limit()->set_limit(2);

  // A null redundancy and a zero Time must leave their fields absent from the request, not present
  // with default values.
  auto r = f->client.CreateSegment(Bg(), "bkt", "", -1, nullptr, 12345, Time());
  ASSERT_OK(r);
  ASSERT_TRUE(f->stub->create);
  EXPECT_EQ(f->stub->create->bucket(), "bkt");
  EXPECT_EQ(f->stub->create->path(), "");
  EXPECT_EQ(f->stub->create->segment(), -1);
  EXPECT_FALSE(f->stub->create->has_redundancy());
  EXPECT_EQ(f->stub->create->max_encrypted_segment_size(), 12345);
  EXPECT_FALSE(f->stub->create->has_expiration());
  ASSERT_EQ(r->Limits.size(), 2u);
  EXPECT_EQ(r->Limits[0]->limit().limit(), 1);
  EXPECT_EQ(r->Limits[1]->limit().limit(), 2);
  EXPECT_EQ(r->RootPieceID.raw[31], std::byte(7));

  ::pointerdb::RedundancyScheme rs;
  rs.set_total(9);
  // The 5 ns part shows that the conversion keeps sub-second precision: seconds become 1700000000
  // and nanos 5.
  Time when = Time::Unix(1700000000, 5);
  r = f->client.CreateSegment(Bg(), "bkt", "p", 3, &rs, 1, when);
  ASSERT_OK(r);
  EXPECT_EQ(f->stub->create->path(), "p");
  EXPECT_EQ(f->stub->create->segment(), 3);
  EXPECT_EQ(f->stub->create->redundancy().total(), 9);
  ASSERT_TRUE(f->stub->create->has_expiration());
  EXPECT_EQ(f->stub->create->expiration().seconds(), 1700000000);
  EXPECT_EQ(f->stub->create->expiration().nanos(), 5);

  // An expiration a timestamp cannot hold fails before anything is sent.
  int before = f->stub->calls;
  // A protobuf timestamp ends with the year 9999, so the first day of 10000 is just out of range.
  // The conversion's error must arrive without the Error class around it.
  r = f->client.CreateSegment(Bg(), "bkt", "p", 3, &rs, 1, Time::Date(10000, 1, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(pb::ErrTimestamp)) << r.error().Text();
  EXPECT_FALSE(r.error().Has(Error));
  EXPECT_EQ(f->stub->calls, before);
}

TEST(MetainfoRequests, CommitSegmentSendsLimitsInOrderAndRefusesEmptyOnes) {
  auto f = NewFaked();
  // A size the sent pointer does not have, so that 77 in the result can only come from the
  // response.
  f->stub->commitResp.mutable_pointer()->set_segment_size(77);
  ::pointerdb::Pointer p;
  p.set_inline_segment("data");
  std::vector<OrderLimit> limits;
  for (int i = 0; i < 3; i++) {
    auto l = std::make_shared<::orders::OrderLimit2>();
    // Tags 100, 101 and 102 make the order recognisable in the recorded request.
    l->set_limit(100 + i);
    limits.push_back(l);
  }
  auto r = f->client.CommitSegment(Bg(), "b", "enc/path", 4, p, limits);
  ASSERT_OK(r);
  EXPECT_EQ(r->segment_size(), 77);
  ASSERT_TRUE(f->stub->commit);
  EXPECT_EQ(f->stub->commit->bucket(), "b");
  EXPECT_EQ(f->stub->commit->path(), "enc/path");
  EXPECT_EQ(f->stub->commit->segment(), 4);
  EXPECT_EQ(f->stub->commit->pointer().inline_segment(), "data");
  ASSERT_EQ(f->stub->commit->original_limits_size(), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(f->stub->commit->original_limits(i).limit(), 100 + i);

  // An empty entry in the middle, between two good ones, must fail the whole call and not be
  // skipped, which would shift the later limits by one.
  limits[1] = nullptr;
  int before = f->stub->calls;
  r = f->client.CommitSegment(Bg(), "b", "enc/path", 4, p, limits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(Error));
  EXPECT_EQ(f->stub->calls, before);
}

TEST(MetainfoRequests, ListSegmentsFieldsAndItems) {
  auto f = NewFaked();
  auto* a = f->stub->listResp.add_items();
  a->set_path("a");
  a->mutable_pointer()->set_metadata("m");
  // No pointer is set on this item, so its ListItem must hold nullptr and not an empty pointer
  // object.
  auto* b = f->stub->listResp.add_items();
  b->set_path("dir/");
  b->set_is_prefix(true);
  f->stub->listResp.set_more(true);

  // Unusual values show that nothing is clamped or reinterpreted: a negative limit goes out as it
  // is, and the flags use the top bit of 32.
  auto r = f->client.ListSegments(Bg(), "bkt", "pre/", "after", "before", true, -7, 0xdeadbeef);
  ASSERT_OK(r);
  const auto& req = *f->stub->list;
  EXPECT_EQ(req.bucket(), "bkt");
  EXPECT_EQ(req.prefix(), "pre/");
  EXPECT_EQ(req.start_after(), "after");
  EXPECT_EQ(req.end_before(), "before");
  EXPECT_TRUE(req.recursive());
  EXPECT_EQ(req.limit(), -7);
  EXPECT_EQ(req.meta_flags(), 0xdeadbeefu);
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[0].Path, "a");
  ASSERT_TRUE(r->Items[0].Pointer);
  EXPECT_EQ(r->Items[0].Pointer->metadata(), "m");
  EXPECT_FALSE(r->Items[0].IsPrefix);
  EXPECT_EQ(r->Items[1].Path, "dir/");
  EXPECT_EQ(r->Items[1].Pointer, nullptr);
  EXPECT_TRUE(r->Items[1].IsPrefix);
  EXPECT_TRUE(r->More);
}

// An unset field in the answer is not an error. Deletion gives an empty list, and SegmentInfo
// gives a default pointer whose size is 0.
TEST(MetainfoRequests, DeleteWithoutLimitsAndSegmentInfoWithoutPointer) {
  auto f = NewFaked();
  auto d = f->client.DeleteSegment(Bg(), "b", "p", 2);
  ASSERT_OK(d);
  EXPECT_TRUE(d->empty());
  EXPECT_EQ(f->stub->del->segment(), 2);
  auto i = f->client.SegmentInfo(Bg(), "b", "p", 5);
  ASSERT_OK(i);
  EXPECT_EQ(i->segment_size(), 0);
  EXPECT_EQ(f->stub->info->path(), "p");
  EXPECT_EQ(f->stub->info->segment(), 5);
}

// ---------------------------------------------------------------------------
// Download limits in piece order.

::metainfo::AddressedOrderLimit LimitOn(const NodeID& node, int64_t tag) {
  ::metainfo::AddressedOrderLimit l;
  // The node ID ties a limit to a piece; the tag, stored as the limit's amount, lets a test
  // recognise the limit after sorting.
  l.mutable_limit()->set_storage_node_id(pb::IdBytes(node));
  l.mutable_limit()->set_limit(tag);
  l.mutable_storage_node_address()->set_address("127.0.0.1:1");
  return l;
}

::pointerdb::Pointer RemoteWith(int32_t total,
                                const std::vector<std::pair<int32_t, NodeID>>& pieces) {
  ::pointerdb::Pointer p;
  p.set_type(::pointerdb::Pointer::REMOTE);
  // The total is set independently of the pieces and nothing is checked, so contradictory
  // pointers, such as piece 5 of 5, can be built on purpose.
  p.mutable_remote()->mutable_redundancy()->set_total(total);
  for (const auto& [num, node] : pieces) {
    auto* rp = p.mutable_remote()->add_remote_pieces();
    rp->set_piece_num(num);
    rp->set_node_id(pb::IdBytes(node));
  }
  return p;
}

// Maps an empty slot to -1. Tags in these tests are zero or more, so the two cannot be confused.
int64_t TagOf(const AddressedLimit& l) { return l ? l->limit().limit() : -1; }

TEST(MetainfoReadSegment, LimitsInPieceOrder) {
  auto f = NewFaked();
  *f->stub->downloadResp.mutable_pointer() =
      RemoteWith(5, {{0, NodeNumber(10)}, {2, NodeNumber(12)}, {4, NodeNumber(14)}});
  *f->stub->downloadResp.add_addressed_limits() = LimitOn(NodeNumber(14), 4);
  *f->stub->downloadResp.add_addressed_limits() = LimitOn(NodeNumber(99), 99);
  *f->stub->downloadResp.add_addressed_limits() = LimitOn(NodeNumber(10), 0);

  auto r = f->client.ReadSegment(Bg(), "b", "p", -1);
  ASSERT_OK(r);
  EXPECT_EQ(r->Pointer.remote().remote_pieces_size(), 3);
  ASSERT_EQ(r->Limits.size(), 5u);
  std::vector<int64_t> tags;
  for (const auto& l : r->Limits) tags.push_back(TagOf(l));
  // Nodes 10 and 14 hold pieces 0 and 4, so their limits land in those slots although they arrived
  // in reverse. Slot 2 stays empty because node 12 got no limit, slots 1 and 3 have no piece, and
  // the limit of node 99 is dropped as it holds none.
  EXPECT_EQ(tags, (std::vector<int64_t>{0, -1, -1, -1, 4}));
  EXPECT_EQ(f->stub->download->bucket(), "b");
  EXPECT_EQ(f->stub->download->path(), "p");
  EXPECT_EQ(f->stub->download->segment(), -1);
}

TEST(MetainfoReadSegment, InlinePointerGivesNoLimits) {
  auto f = NewFaked();
  // Without a remote part the total reads as 0, so no slots are expected.
  f->stub->downloadResp.mutable_pointer()->set_inline_segment("abc");
  auto r = f->client.ReadSegment(Bg(), "b", "p", 0);
  ASSERT_OK(r);
  EXPECT_EQ(r->Pointer.inline_segment(), "abc");
  EXPECT_TRUE(r->Limits.empty());
}

TEST(MetainfoReadSegment, SharedNodesAndRepeatedPieceNumbers) {
  // Two pieces on one node: both slots get that node's first limit. Two
  // pieces with one number: the later one's limit stays.
  ::pointerdb::Pointer p = RemoteWith(
      4, {{0, NodeNumber(1)}, {1, NodeNumber(1)}, {3, NodeNumber(2)}, {3, NodeNumber(3)}});
  AddressedLimits limits = {
      std::make_shared<const ::metainfo::AddressedOrderLimit>(LimitOn(NodeNumber(1), 10)),
      std::make_shared<const ::metainfo::AddressedOrderLimit>(LimitOn(NodeNumber(1), 11)),
      std::make_shared<const ::metainfo::AddressedOrderLimit>(LimitOn(NodeNumber(2), 20)),
      std::make_shared<const ::metainfo::AddressedOrderLimit>(LimitOn(NodeNumber(3), 30)),
  };
  auto r = detail::sortLimits(limits, p);
  ASSERT_OK(r);
  std::vector<int64_t> tags;
  for (const auto& l : *r) tags.push_back(TagOf(l));
  // Node 1 fills slots 0 and 1 with tag 10, and its second limit, 11, goes unused. Slot 2 has no
  // piece. Slot 3 first gets 20 from node 2 and is then overwritten with 30 from node 3.
  EXPECT_EQ(tags, (std::vector<int64_t>{10, 10, -1, 30}));
}

TEST(MetainfoReadSegment, RefusesMalformedAnswers) {
  struct Case {
    const char* name;
    ::pointerdb::Pointer pointer;
    // Adds a second limit entry that has an address but no order limit. The first entry is well
    // formed, so the refusal must come from the second.
    bool limitWithoutOrder;
    bool ok;
  };
  // The cases sit on both sides of each bound: total 256 passes and 257 fails, piece 255 of 256
  // passes and piece 5 of 5 fails. The smallest int catches a check that would go wrong by
  // negating or subtracting.
  std::vector<Case> cases = {
      {"total 257", RemoteWith(257, {{0, NodeNumber(1)}}), false, false},
      {"total -1", RemoteWith(-1, {}), false, false},
      {"total minimum int", RemoteWith(std::numeric_limits<int32_t>::min(), {}), false, false},
      {"piece 5 of 5", RemoteWith(5, {{5, NodeNumber(1)}}), false, false},
      {"piece -1", RemoteWith(5, {{-1, NodeNumber(1)}}), false, false},
      {"limit without order limit", RemoteWith(5, {{0, NodeNumber(1)}}), true, false},
      {"total 256, last piece", RemoteWith(256, {{255, NodeNumber(1)}}), false, true},
      {"total 0, no pieces", RemoteWith(0, {}), false, true},
  };
  for (const auto& c : cases) {
    auto f = NewFaked();
    *f->stub->downloadResp.mutable_pointer() = c.pointer;
    *f->stub->downloadResp.add_addressed_limits() = LimitOn(NodeNumber(1), 1);
    if (c.limitWithoutOrder)
      f->stub->downloadResp.add_addressed_limits()->mutable_storage_node_address();
    auto r = f->client.ReadSegment(Bg(), "b", "p", -1);
    if (c.ok) {
      ASSERT_OK(r) << c.name;
      // The slot count follows the total alone: one piece with a total of 256 still gives 256
      // slots, and a total of 0 gives none although the answer carries a limit.
      EXPECT_EQ(r->Limits.size(), static_cast<size_t>(c.pointer.remote().redundancy().total()))
          << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Has(Error)) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with("metainfo error: malformed download answer: "))
        << r.error().Text();
  }
}

// Download answers of every shape a satellite could send: the answer is
// refused or gives exactly total slots, each empty or holding a limit of the
// node that holds the piece of that number.
TEST(MetainfoReadSegment, RandomAnswersAreRefusedOrSortedSafely) {
  // The fixed seed gives the same sequence in each run, so a failing round can be reproduced.
  std::mt19937 rng(20261226);
  // Picks uniformly from the list; repeating an entry raises its share, as with the type below,
  // where 1 comes up half the time.
  auto pick = [&](const std::vector<int64_t>& v) { return v[rng() % v.size()]; };
  auto nodeBytes = [&]() -> std::string {
    if (rng() % 10 == 0) return std::string(rng() % 40, 'x');  // not an ID's length
    // Just six nodes, so pieces and limits often name the same one and shared nodes occur
    // frequently.
    return pb::IdBytes(NodeNumber(int(rng() % 6)));
  };
  const int32_t kMin = std::numeric_limits<int32_t>::min(),
                kMax = std::numeric_limits<int32_t>::max();
  int sorted = 0;
  for (int round = 0; round < 3000; round++) {
    ::pointerdb::Pointer p;
    p.set_type(static_cast<::pointerdb::Pointer::DataType>(pick({0, 1, 1, 1, 2, 7})));
    int32_t total = int32_t(
        pick({kMin, -1, 0, 1, 2, 5, 10, 95, 255, 256, 257, 100000, kMax, int64_t(rng() % 300)}));
    // One round in eight may leave the redundancy unset; the total then reads as 0 whatever was
    // drawn above.
    if (rng() % 8 != 0) p.mutable_remote()->mutable_redundancy()->set_total(total);
    int pieces = int(rng() % 12);
    for (int i = 0; i < pieces; i++) {
      auto* rp = p.mutable_remote()->add_remote_pieces();
      // The subtraction is done in 64 bits, because total - 1 would overflow an int32_t when total
      // is the smallest int.
      rp->set_piece_num(
          int32_t(pick({kMin, -1, 0, 1, int64_t(total) - 1, total, kMax, int64_t(rng() % 300)})));
      rp->set_node_id(nodeBytes());
    }
    AddressedLimits limits;
    int n = int(rng() % 12);
    for (int i = 0; i < n; i++) {
      ::metainfo::AddressedOrderLimit l;
      // About one limit in twelve stays without an order limit, and about one list entry in twenty
      // is null.
      if (rng() % 12 != 0) {
        l.mutable_limit()->set_storage_node_id(nodeBytes());
        l.mutable_limit()->set_limit(i);
      }
      limits.push_back(
          rng() % 20 == 0 ? nullptr : std::make_shared<const ::metainfo::AddressedOrderLimit>(l));
    }

    auto r = detail::sortLimits(limits, p);
    if (!r) {
      EXPECT_TRUE(r.error().Has(Error)) << r.error().Text();
      continue;
    }
    sorted++;
    // Read back from the pointer and not taken from the drawn total, which was not stored when the
    // redundancy was left out.
    const int32_t want = p.remote().redundancy().total();
    ASSERT_GE(want, 0);
    ASSERT_LE(want, 256);
    ASSERT_EQ(r->size(), size_t(want));
    for (size_t slot = 0; slot < r->size(); slot++) {
      if (!(*r)[slot]) continue;
      // Several pieces may carry the same number, so a match with any of them is accepted. Which
      // one must win is fixed by the test of repeated piece numbers.
      bool held = false;
      for (const auto& piece : p.remote().remote_pieces())
        held = held || (piece.piece_num() == int32_t(slot) &&
                        piece.node_id() == (*r)[slot]->limit().storage_node_id());
      EXPECT_TRUE(held) << "slot " << slot << " holds a limit of a node without its piece";
    }
  }
  EXPECT_GT(sorted, 100);  // the generator reaches the sorting, not only the refusals
}

}  // namespace
}  // namespace nyrda::metainfo
