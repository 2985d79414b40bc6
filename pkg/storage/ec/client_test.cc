/*
 * Exercises the segment client in two stages. The first calls the limit helpers and the argument
 * checks through a transport that refuses to dial, so no network is needed. The second runs
 * uploads, downloads, repairs and deletes against ten in-process storage nodes shared by the whole
 * suite, with delays, refusals or corruption switched on per node. These tests usually build a
 * segment of fresh piece IDs, fetch limits for one action, upload, keep the limits of the pieces
 * that landed and read the bytes back. Timing decisions inside the client are observed through
 * captured log messages, and node faults are cleared after each test because the network outlives
 * it.
 */
#include "pkg/storage/ec/client.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/errs2/thread.h"
#include "internal/sync2/no_workers.h"
#include "pkg/pb/ids.h"
#include "platform/fec/fec.h"
#include "platform/log/log.h"
#include "testing/support/status_matchers.h"
#include "testing/support/strategy.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/network.h"

namespace nyrda::ec {
namespace {

// The bytes depend on n and seed alone, so a failing comparison can be repeated. Callers that must
// tell two segments apart pass different seeds.
std::string RandomData(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Takes the generator by reference, so that successive calls advance it and give different IDs. A
// copy would hand out the same ID each time.
PieceID RandomPiece(std::mt19937& rng) {
  PieceID id;
  for (auto& b : id.raw) b = std::byte(rng());
  return id;
}

using testsupport::Strategy;

// Fills in just the node ID and the address, which is enough for checks made before any dial. It
// carries no piece ID and no signature, so the tests that talk to real nodes get their limits from
// the satellite instead.
AddressedLimit LimitFor(const NodeID& node, const std::string& address = "127.0.0.1:1") {
  auto l = std::make_shared<::metainfo::AddressedOrderLimit>();
  l->mutable_limit()->set_storage_node_id(pb::IdBytes(node));
  l->mutable_storage_node_address()->set_address(address);
  return l;
}

// The added one keeps NodeNumber(0) from being the all-zero ID, which unique() does not count as a
// duplicate. Only one byte is set, so IDs are distinct and non-zero for i from 0 to 254; 255 would
// wrap round to zero.
NodeID NodeNumber(int i) {
  NodeID id;
  id.raw[0] = std::byte(i + 1);
  return id;
}

// A transport that refuses every dial and counts them.
class CountingTransport final : public transport::Client {
 public:
  // Dereferences the new identity unchecked, so these tests depend on that identity being created.
  CountingTransport() : ident_(*testnet::NewTestIdentity()) {}
  Result<transport::Conn> DialAddress(Context, const std::string&,
                                      const std::vector<transport::DialOption>&) const override {
    // The dial methods are const, which is why the counter is mutable, and the client dials from
    // one task per piece, which is why it is atomic.
    dials++;
    return std::unexpected(transport::Error.New("no network here"));
  }
  Result<transport::Conn> DialNode(Context, const ::node::Node&,
                                   const std::vector<transport::DialOption>&) const override {
    dials++;
    return std::unexpected(transport::Error.New("no network here"));
  }
  const identity::FullIdentity& Identity() const override { return ident_; }
  std::shared_ptr<transport::Client> WithObservers(
      std::vector<std::shared_ptr<transport::Observer>>) const override {
    // Gives no client back, so code under test that asked for observers here would be left with a
    // null pointer.
    return nullptr;
  }
  mutable std::atomic<int> dials{0};

 private:
  identity::FullIdentity ident_;
};

// Each size is rounded up to a whole number of blocks. One byte over a block costs a whole further
// block (4097 becomes 8192), an exact multiple and zero stay as they are, and a block of one byte
// changes nothing.
TEST(ECHelpers, CalcPadded) {
  struct Case {
    int64_t size;
    int block;
    int64_t want;
  };
  for (auto c : std::vector<Case>{{0, 4096, 0},
                                  {1, 4096, 4096},
                                  {4096, 4096, 4096},
                                  {4097, 4096, 8192},
                                  {3000, 4096, 4096},
                                  {10, 1, 10}}) {
    EXPECT_EQ(detail::calcPadded(c.size, c.block), c.want) << c.size << " " << c.block;
  }
}

// Empty entries are neither counted nor compared, so two nullptr entries are no duplicate.
TEST(ECHelpers, UniqueAndNonNilCount) {
  AddressedLimits none;
  EXPECT_TRUE(detail::unique(none));
  EXPECT_EQ(detail::nonNilCount(none), 0);
  AddressedLimits distinct = {LimitFor(NodeNumber(1)), nullptr, LimitFor(NodeNumber(2)), nullptr};
  EXPECT_TRUE(detail::unique(distinct));
  EXPECT_EQ(detail::nonNilCount(distinct), 2);
  // The duplicates have an empty entry between them, so a check of direct neighbours in the given
  // order would miss them.
  AddressedLimits dup = {LimitFor(NodeNumber(1)), nullptr, LimitFor(NodeNumber(1))};
  EXPECT_FALSE(detail::unique(dup));
  // Two zero node IDs count as unique: a zero ID is treated like an absent node, not as a repeated
  // one.
  AddressedLimits zeros = {LimitFor(NodeID{}), LimitFor(NodeID{}), nullptr, nullptr};
  EXPECT_TRUE(detail::unique(zeros));
  AddressedLimits one = {LimitFor(NodeNumber(3))};
  EXPECT_TRUE(detail::unique(one));
}

// Each list fails a different check, and the exact text shows which one fired. To reach a later
// check, a list has to pass the earlier ones, so the lists below are built with that in mind.
TEST(ECArguments, PutAndGetRefuseBadLimitsWithoutDialling) {
  auto tc = std::make_shared<CountingTransport>();
  auto client = NewClient(tc, 1 << 20);
  auto rs = Strategy(2, 3, 4, 5);
  io::BytesReader data(std::string_view("hello"));

  AddressedLimits four;
  for (int i = 0; i < 4; i++) four.push_back(LimitFor(NodeNumber(i)));
  auto r = client->Put(Context::Background(), four, rs, data, Time());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      "ecclient error: size of limits slice (4) does not match total count (5) of erasure scheme");

  // Five entries match the total, so the length check passes. Two limits would be enough to decode
  // (required count 2) but are below the repair threshold of 3, which is what an upload is held
  // to.
  AddressedLimits sparse = {LimitFor(NodeNumber(0)), nullptr, LimitFor(NodeNumber(1)), nullptr,
                            nullptr};
  r = client->Put(Context::Background(), sparse, rs, data, Time());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "ecclient error: number of non-nil limits (2) is less than repair threshold (3) of "
            "erasure scheme");

  // Three limits meet the repair threshold of 3 exactly, so only the node that appears at both
  // index 0 and index 2 is left to refuse.
  AddressedLimits dup = {LimitFor(NodeNumber(0)), LimitFor(NodeNumber(1)), LimitFor(NodeNumber(0)),
                         nullptr, nullptr};
  r = client->Put(Context::Background(), dup, rs, data, Time());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ecclient error: duplicated nodes are not allowed");

  auto g = client->Get(Context::Background(), four, rs.Scheme(), 100);
  ASSERT_FALSE(g);
  EXPECT_EQ(
      g.error().Text(),
      "ecclient error: size of limits slice (4) does not match total count (5) of erasure scheme");
  // A download is measured against the required count, not the repair threshold: one limit is
  // refused because two pieces are needed to decode.
  AddressedLimits single = {LimitFor(NodeNumber(0)), nullptr, nullptr, nullptr, nullptr};
  g = client->Get(Context::Background(), single, rs.Scheme(), 100);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(),
            "ecclient error: number of non-nil limits (1) is less than required count (2) of "
            "erasure scheme");

  auto rep = client->Repair(Context::Background(), four, rs, data, Time(), std::chrono::seconds(1));
  ASSERT_FALSE(rep);
  EXPECT_TRUE(rep.error().Has(Error));
  // Covers all the calls above: each refusal came before any node was contacted.
  EXPECT_EQ(tc->dials.load(), 0);
}

TEST(ECArguments, GetSizesAndLaziness) {
  auto tc = std::make_shared<CountingTransport>();
  auto client = NewClient(tc, 1 << 20);
  auto rs = Strategy(2, 2, 3, 3, 1024);  // stripe 2 KiB
  AddressedLimits limits = {LimitFor(NodeNumber(0)), LimitFor(NodeNumber(1)),
                            LimitFor(NodeNumber(2))};
  // With stripes of 2 x 1024 = 2048 bytes, 3000 bytes occupy two stripes (4096 bytes) once padded,
  // yet the ranger must report 3000. The sizes 0 and 4096 need no rounding.
  for (int64_t size : {int64_t(0), int64_t(3000), int64_t(4096)}) {
    auto g = client->Get(Context::Background(), limits, rs.Scheme(), size);
    ASSERT_OK(g);
    EXPECT_EQ((*g)->Size(), size);
  }
  // Building the ranger contacts no node. Dialling is left to the moment a range is opened, so an
  // unreachable node does not show up as an error from Get.
  EXPECT_EQ(tc->dials.load(), 0);
  auto neg = client->Get(Context::Background(), limits, rs.Scheme(), -1);
  EXPECT_FALSE(neg);
}

TEST(ECArguments, DeleteNeedsARealDeletion) {
  auto tc = std::make_shared<CountingTransport>();
  auto client = NewClient(tc, 1 << 20);
  // The empty entry comes first, so the count of two dials below shows that it is skipped without
  // ending the work on the entries after it.
  AddressedLimits oneEmpty = {nullptr, LimitFor(NodeNumber(0)), LimitFor(NodeNumber(1))};
  auto d = client->Delete(Context::Background(), oneEmpty);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Has(transport::Error)) << d.error().Text();
  EXPECT_EQ(tc->dials.load(), 2);
  // With no limits nothing can fail, but nothing is deleted either. Success needs at least one
  // deletion, so this is an error too.
  AddressedLimits allEmpty = {nullptr, nullptr};
  EXPECT_FALSE(client->Delete(Context::Background(), allEmpty));
}

// ---- against the test network ----

class ECNetwork : public ::testing::Test {
 protected:
  static constexpr int kNodes = 10;

  static void SetUpTestSuite() {
    // A fixed 64 KiB flow-control window, so that a stalled node holds the
    // data itself back.
    net_.Start([] {
      return testnet::Network::Start({.StorageNodes = kNodes, .NodeFlowControlWindow = 64 << 10});
    });
    // The transport takes its TLS options from the network, so it is made only if the network
    // started. If not, SetUp fails each test before its body runs.
    if (net_.Ready()) tc_ = transport::NewClient(net_->UplinkTLSOptions());
  }
  static void TearDownTestSuite() {
    // The transport goes first, so that the suite lets go of its client side before the nodes it
    // talks to are stopped.
    tc_.reset();
    net_.Stop();
  }
  void SetUp() override {
    auto [l, logs] = log::NewObserver(log::Level::Debug);
    logs_ = logs;
    // The log is replaced before the assertion below, because GoogleTest runs TearDown even when
    // SetUp fails, and TearDown uses both logs_ and restoreLog_.
    restoreLog_ = log::ReplaceGlobals(l);
    ASSERT_TRUE(net_.Ready());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : logs_->All()) fprintf(stderr, "log: %s\n", e.message.c_str());
    }
    // The nodes are shared by the suite, so a fault left behind would break whichever test runs
    // next. The pointer is checked because TearDown also runs when the network did not start.
    if (net_.get()) net_->ClearFaults();
    restoreLog_();
  }

  std::shared_ptr<Client> NewECClient() { return NewClient(tc_, 8 << 20); }

  // One piece per node, nodes in order.
  struct Segment {
    std::vector<PieceID> pieces;
  };
  Segment NewSegment(int n = kNodes) {
    Segment s;
    for (int i = 0; i < n; i++) s.pieces.push_back(RandomPiece(rng_));
    return s;
  }
  // Entry i is for piece i on node i, so piece numbers and node indexes coincide throughout these
  // tests. A limit is made for one action, so a test that uploads, reads and deletes calls this
  // once for each with the same segment.
  AddressedLimits Limits(const Segment& s, ::orders::PieceAction action) {
    AddressedLimits out;
    for (size_t i = 0; i < s.pieces.size(); i++) {
      auto l = net_->satellite().NewAddressedLimit(tc_->Identity().ID, net_->Node(i).ID(),
                                                   s.pieces[i], action, 64 << 20);
      EXPECT_OK(l);
      out.push_back(std::make_shared<::metainfo::AddressedOrderLimit>(*l));
    }
    return out;
  }
  // Only the pieces that the put placed.
  AddressedLimits Placed(const AddressedLimits& all, const PutResult& r) {
    // Starts as a full-length list of nullptr and fills in the successes at their own index. The
    // length has to stay equal to the scheme's total or Get refuses the list, and the index is the
    // piece number that the decoder relies on.
    AddressedLimits out(all.size());
    for (size_t i = 0; i < all.size(); i++)
      if (r.hashes[i]) out[i] = all[i];
    return out;
  }
  static int Count(const PutResult& r) {
    int c = 0;
    for (size_t i = 0; i < r.hashes.size(); i++) {
      // Checks along the way that node and hash are present or absent together, so each test that
      // counts also tests that rule of PutResult.
      EXPECT_EQ(r.hashes[i].has_value(), r.nodes[i].has_value());
      if (r.hashes[i]) c++;
    }
    return c;
  }
  // Matches only at position 0 of the message. Many messages go on with a duration, an error or a
  // count that differs from run to run, so tests give just the fixed start.
  bool Logged(std::string_view prefix) const {
    for (const auto& e : logs_->All())
      if (e.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Opens a new reader for each call and closes it even if reading failed. A failure is recorded
  // by the EXPECT lines and yields an empty string, so the calling test goes on to its own
  // comparison instead of stopping here.
  std::string ReadRange(const ranger::RangerPtr& rr, int64_t off, int64_t len) {
    auto r = rr->Range(Context::Background(), off, len);
    EXPECT_OK(r);
    if (!r) return {};
    auto all = io::ReadAll(**r);
    EXPECT_OK(all);
    EXPECT_TRUE((*r)->Close());
    return all ? io::ToString(*all) : std::string();
  }

  static inline testsupport::SuiteScoped<testnet::Network> net_;
  static inline std::shared_ptr<transport::Transport> tc_;
  // Fresh piece IDs in every test: a node refuses a piece it already holds.
  std::mt19937 rng_{std::random_device{}()};
  std::shared_ptr<log::ObservedLogs> logs_;
  std::function<void()> restoreLog_;
};

TEST_F(ECNetwork, PutThenGetAnyRangeThenDelete) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  std::string data = RandomData((1 << 20) + 123, 3);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  // The optimal threshold is ten, but a slow node may still be cut by the timer once six have
  // succeeded. Any count from 6 to 10 is therefore correct, and the limits used later are filtered
  // through Placed.
  EXPECT_GE(Count(*put), 6);
  for (size_t i = 0; i < put->nodes.size(); i++) {
    if (!put->nodes[i]) continue;
    EXPECT_EQ(put->nodes[i]->id(), pb::IdBytes(net_->Node(i).ID()));
    EXPECT_EQ(put->nodes[i]->address().address(), net_->Node(i).Address());
    EXPECT_EQ(put->hashes[i]->piece_id(), pb::IdBytes(seg.pieces[i]));
  }

  auto get = client->Get(Context::Background(), Placed(Limits(seg, ::orders::GET), *put),
                         rs.Scheme(), int64_t(data.size()));
  ASSERT_OK(get);
  ASSERT_EQ((*get)->Size(), int64_t(data.size()));
  const int64_t size = int64_t(data.size());
  // The pairs aim at edges: the first and last byte, two bytes either side of offset 4096, a long
  // unaligned range, and empty ranges at the start, inside and exactly at the end. The size is odd
  // (1048699), so the second half, from 524349, is 524350 bytes long.
  for (auto [off, len] : std::vector<std::pair<int64_t, int64_t>>{{0, size},
                                                                  {0, 1},
                                                                  {size - 1, 1},
                                                                  {4095, 2},
                                                                  {1000, 300000},
                                                                  {size / 2, size - size / 2},
                                                                  {0, 0},
                                                                  {4095, 0},
                                                                  {size, 0}}) {
    SCOPED_TRACE(fmt::format("range {} {}", off, len));
    EXPECT_EQ(ReadRange(*get, off, len), data.substr(size_t(off), size_t(len)));
  }

  ASSERT_TRUE(client->Delete(Context::Background(), Placed(Limits(seg, ::orders::DELETE), *put)));
  // Looks at all ten nodes, not just those that were sent a delete: a node whose upload was cut
  // off must not hold a piece either.
  for (int i = 0; i < kNodes; i++) EXPECT_FALSE(net_->Node(i).HasPiece(seg.pieces[i]));
}

TEST_F(ECNetwork, EmptyAndStripeSizedSegments) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  // Tries an empty segment, which must still upload and read back, then 4096 bytes and a size four
  // bytes short of that.
  for (size_t size : {size_t(0), size_t(4096), size_t(4092)}) {
    SCOPED_TRACE(size);
    auto seg = NewSegment();
    std::string data = RandomData(size, 8);
    io::BytesReader src(data);
    auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
    ASSERT_OK(put);
    auto get = client->Get(Context::Background(), Placed(Limits(seg, ::orders::GET), *put),
                           rs.Scheme(), int64_t(size));
    ASSERT_OK(get);
    EXPECT_EQ(ReadRange(*get, 0, int64_t(size)), data);
  }
}

TEST_F(ECNetwork, SuccessThresholdCutsTheStragglersAtOnce) {
  // The healthy nodes all take a while, so the success threshold comes well
  // before the long-tail timer; the two stalled nodes would wait forever.
  for (int i = 0; i < kNodes; i++)
    net_->Node(i).SetFaults({.UploadDelay = std::chrono::milliseconds(1000)});
  net_->Node(2).SetFaults({.UploadDelay = testnet::kForever});
  net_->Node(7).SetFaults({.UploadDelay = testnet::kForever});
  auto client = NewECClient();
  // Eight nodes can finish and the optimal threshold is eight, so the count is exact. The sixth
  // success comes after about one second and starts a timer of about one and a half seconds; the
  // seventh and eighth should follow almost at once, well inside it.
  auto rs = Strategy(4, 6, 8, 10);
  auto seg = NewSegment();
  std::string data = RandomData(200000, 4);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  EXPECT_EQ(Count(*put), 8);
  EXPECT_FALSE(put->hashes[2]);
  EXPECT_FALSE(put->hashes[7]);
  EXPECT_TRUE(Logged("Repair threshold (6 nodes) reached in "));
  EXPECT_TRUE(Logged("Success threshold (8 nodes) reached. Canceling the long tail..."));
  // Shows that the threshold and not the timer ended the upload. Without this line, a run cut off
  // by the timer could pass the count as well.
  EXPECT_FALSE(Logged("Timer expired."));
  // The stalled nodes hold the commit; cancelling ends it.
  EXPECT_TRUE(Logged("Upload to storage node " + net_->Node(2).ID().String() + " failed: "));
  EXPECT_FALSE(net_->Node(2).HasPiece(seg.pieces[2]));
}

TEST_F(ECNetwork, LongTailTimerCutsTheRestAfterTheRepairThreshold) {
  for (int i : {1, 4, 8}) net_->Node(i).SetFaults({.UploadDelay = testnet::kForever});
  auto client = NewECClient();
  // Three stalled nodes leave seven that can finish, so the optimal threshold of ten is out of
  // reach and only the timer can end the upload. The seventh piece may land before or after the
  // timer fires, hence a count of 6 or 7.
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  std::string data = RandomData(300000, 5);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  int count = Count(*put);
  EXPECT_GE(count, 6);
  EXPECT_LE(count, 7);
  for (int i : {1, 4, 8}) EXPECT_FALSE(put->hashes[size_t(i)]);
  EXPECT_TRUE(Logged("Repair threshold (6 nodes) reached in "));
  EXPECT_TRUE(Logged("Timer expired. Successfully uploaded to "));
  EXPECT_FALSE(Logged("Success threshold"));

  // What was placed reads back.
  auto get = client->Get(Context::Background(), Placed(Limits(seg, ::orders::GET), *put),
                         rs.Scheme(), int64_t(data.size()));
  ASSERT_TRUE(get);
  EXPECT_EQ(ReadRange(*get, 0, int64_t(data.size())), data);
}

TEST_F(ECNetwork, NodesThatHoldBackTheDataAreCutAsSlow) {
  // These nodes stop taking data right after the order limit, so their
  // pieces' sends block on flow control until the long-tail timer cuts them.
  for (int i : {1, 4, 8}) net_->Node(i).SetFaults({.UploadStallAfter = 0});
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  // Pieces of 512 KiB: more than the piece client's write buffer and what a
  // node's connection takes in unread, together.
  std::string data = RandomData((2 << 20) - 4, 15);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  EXPECT_GE(Count(*put), 6);
  EXPECT_LE(Count(*put), 7);
  EXPECT_TRUE(Logged("Timer expired. Successfully uploaded to "));
  for (int i : {1, 4, 8}) {
    EXPECT_FALSE(put->hashes[size_t(i)]) << i;
    // This message differs from the "failed" one of the earlier tests: here the data itself was
    // held up, whereas there the node had the data and held back its answer.
    EXPECT_TRUE(
        Logged("Node " + net_->Node(i).ID().String() + " cut from upload due to slow connection."))
        << i;
    EXPECT_FALSE(net_->Node(i).HasPiece(seg.pieces[size_t(i)])) << i;
  }
}

TEST_F(ECNetwork, ThresholdsEqualToNStartOnlyTheTimer) {
  auto client = NewECClient();
  // The tenth success meets both thresholds at once, and the log shows that reaching the repair
  // threshold takes precedence. By then no upload is left to cut, so the timer has to be stopped
  // without expiring.
  auto rs = Strategy(4, 10, 10, 10);
  std::string data = RandomData(80000, 14);
  io::BytesReader src(data);
  auto put =
      client->Put(Context::Background(), Limits(NewSegment(), ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  EXPECT_EQ(Count(*put), 10);
  EXPECT_TRUE(Logged("Repair threshold (10 nodes) reached in "));
  EXPECT_FALSE(Logged("Success threshold"));
  EXPECT_FALSE(Logged("Timer expired."));
}

TEST_F(ECNetwork, FewerThanTheRepairThresholdFails) {
  // Five refusals leave five successes, one short of the repair threshold of six. Five pieces
  // would be enough to decode, since four are required, but the upload still fails.
  for (int i = 0; i < 5; i++) net_->Node(i).SetFaults({.RefuseUploads = true});
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 8, 10);
  std::string data = RandomData(100000, 6);
  io::BytesReader src(data);
  auto put =
      client->Put(Context::Background(), Limits(NewSegment(), ::orders::PUT), rs, src, Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(),
            "ecclient error: successful puts (5) less than repair threshold (6)");
  EXPECT_TRUE(Logged("Upload to storage node "));
}

TEST_F(ECNetwork, BadPieceHashesAndDroppedUploadsAreFailedPieces) {
  net_->Node(0).SetFaults({.UploadHash = testnet::Faults::HashFault::BadSignature});
  net_->Node(1).SetFaults({.UploadHash = testnet::Faults::HashFault::WrongPieceID});
  net_->Node(2).SetFaults({.UploadHash = testnet::Faults::HashFault::NoHash});
  // A piece of this segment is about 400000 / 4 = 100000 bytes, so the connection drops roughly a
  // tenth of the way in, after the upload has clearly begun.
  net_->Node(3).SetFaults({.DropUploadAfter = 10000});
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  std::string data = RandomData(400000, 7);
  io::BytesReader src(data);
  auto seg = NewSegment();
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  for (int i = 0; i < 4; i++) EXPECT_FALSE(put->hashes[size_t(i)]) << i;
  // Four of the ten nodes are spoiled, so at least six means that every healthy node succeeded,
  // with none to spare.
  EXPECT_GE(Count(*put), 6);
  auto get = client->Get(Context::Background(), Placed(Limits(seg, ::orders::GET), *put),
                         rs.Scheme(), int64_t(data.size()));
  ASSERT_TRUE(get);
  EXPECT_EQ(ReadRange(*get, 0, int64_t(data.size())), data);
}

TEST_F(ECNetwork, CancelledByTheCaller) {
  for (int i = 0; i < kNodes; i++) net_->Node(i).SetFaults({.UploadDelay = testnet::kForever});
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 8, 10);
  std::string data = RandomData(100000, 8);
  io::BytesReader src(data);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::vector<int64_t> before;
  // The counters run on across tests because the network is shared. The canceller therefore
  // compares with these starting values instead of with zero.
  for (int i = 0; i < kNodes; i++) before.push_back(net_->Node(i).Stats().UploadsStarted);
  std::jthread canceller([&, cancel = cancel] {
    // Cancel once every node holds a stalled upload.
    for (;;) {
      int started = 0;
      for (int i = 0; i < kNodes; i++)
        started += net_->Node(i).Stats().UploadsStarted > before[size_t(i)] ? 1 : 0;
      if (started == kNodes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto put = client->Put(ctx, Limits(NewSegment(), ::orders::PUT), rs, src, Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "ecclient error: upload cancelled by user");
  EXPECT_TRUE(Logged("Upload to storage node "));
}

// A caller's reader that gives its first bytes and then holds back the rest
// until the upload's context ends, when it fails. It notes whether it was
// still being read when Put returned.
class HeldBackSource final : public io::Reader {
 public:
  HeldBackSource(std::string prefix, Context ctx)
      : prefix_(std::move(prefix)), ctx_(std::move(ctx)) {}
  Result<size_t> Read(io::ByteSpan p) override {
    // Set for the length of this call and cleared by the guard's destructor, so every return path
    // resets it, after the lingering wait too.
    inRead_ = true;
    struct Leave {
      std::atomic<bool>& f;
      ~Leave() { f = false; }
    } leave{inRead_};
    if (given_ < prefix_.size()) {
      // Hands out at most what the caller's buffer holds, so the prefix may take several reads.
      // Only the reading task touches given_, so it needs no lock.
      size_t n = std::min(p.size(), prefix_.size() - given_);
      std::memcpy(p.data(), prefix_.data() + given_, n);
      given_ += n;
      return n;
    }
    // Tells the canceller that the prefix is used up and the upload is now stuck on its source,
    // which is the moment the test wants to cancel.
    held_ = true;
    ctx_.WaitUntilDone();
    // Linger, so that a Put that does not wait for its fill task returns
    // while this read still runs.
    std::unique_lock<std::mutex> lk(mu_);
    // Ends when PutReturned is called or after 100 ms, whichever is first. If Put waits for this
    // read, nobody can call PutReturned yet, so the time limit is what lets the read finish and
    // Put return.
    cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return putReturned_; });
    return std::unexpected(errs::Error("source gave up"));
  }
  bool held() const { return held_; }
  bool inRead() const { return inRead_; }
  void PutReturned() {
    std::lock_guard<std::mutex> g(mu_);
    putReturned_ = true;
    cv_.notify_all();
  }

 private:
  std::string prefix_;
  Context ctx_;
  size_t given_ = 0;
  std::atomic<bool> held_{false}, inRead_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool putReturned_ = false;
};

// Put borrows the caller's reader, so it may not return while its fill task is still inside Read:
// the caller is free to destroy the reader straight afterwards.
TEST_F(ECNetwork, PutWaitsForTheFillTaskOfACancelledUpload) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 8, 10);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  HeldBackSource src(RandomData(64 << 10, 16), ctx);
  std::jthread canceller([&, cancel = cancel] {
    while (!src.held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto put = client->Put(ctx, Limits(NewSegment(), ::orders::PUT), rs, src, Time());
  // Sampled before PutReturned wakes the reader. In the other order a lingering read could end
  // first, and the test would miss it.
  const bool stillReading = src.inRead();
  src.PutReturned();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "ecclient error: upload cancelled by user");
  EXPECT_FALSE(stillReading);
}

TEST_F(ECNetwork, DownloadCorrectsCorruptionAndSurvivesLostNodes) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  std::string data = RandomData(700001, 9);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  // The cases below name nodes by number and count on the other nodes having pieces, so here all
  // ten uploads must have landed.
  ASSERT_EQ(Count(*put), kNodes);

  struct Case {
    const char* name;
    std::function<void()> faults;
  };
  // Four good shares are enough when the others are merely missing, but each corrupt share costs
  // two extra to correct. Two corrupt nodes need 4 + 2 x 2 = 8 of the ten. One corrupt node with
  // two lost needs 4 + 2 = 6 of the eight that remain. Pieces are about 175000 bytes, so drops
  // after 20000 and 50000 bytes happen part way through.
  std::vector<Case> cases = {
      {"one corrupt", [] { net_->Node(3).SetFaults({.CorruptDownloads = true}); }},
      {"two corrupt",
       [] {
         net_->Node(0).SetFaults({.CorruptDownloads = true});
         net_->Node(9).SetFaults({.CorruptDownloads = true});
       }},
      {"refused and dropped",
       [] {
         net_->Node(1).SetFaults({.RefuseDownloads = true});
         net_->Node(5).SetFaults({.DropDownloadAfter = 20000});
         net_->Node(6).SetFaults({.DropDownloadAfter = 0});
       }},
      {"stalled",
       [] {
         // Closing the read must end these downloads, not wait for them.
         net_->Node(0).SetFaults({.DownloadDelay = testnet::kForever});
         net_->Node(7).SetFaults({.DownloadDelay = testnet::kForever});
       }},
      {"corrupt and lost",
       [] {
         net_->Node(2).SetFaults({.CorruptDownloads = true});
         net_->Node(4).SetFaults({.RefuseDownloads = true});
         net_->Node(8).SetFaults({.DropDownloadAfter = 50000});
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this the faults of one case would add up with the next and soon leave too few good
    // pieces.
    net_->ClearFaults();
    tc.faults();
    auto get = client->Get(Context::Background(), Limits(seg, ::orders::GET), rs.Scheme(),
                           int64_t(data.size()));
    ASSERT_OK(get);
    EXPECT_EQ(ReadRange(*get, 0, int64_t(data.size())), data);
    // A second range from the same ranger opens its own piece downloads, so it meets the same
    // faults again, this time from the middle of the segment.
    EXPECT_EQ(ReadRange(*get, 123456, 1000), data.substr(123456, 1000));
  }
}

// A read opens one piece more than it needs. A caller that reads only the
// start of a long range and closes it cuts every piece download part way,
// often while it is still receiving: that close is no failure.
TEST_F(ECNetwork, ARangeClosedPartWayOverASparePieceClosesCleanly) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  std::string data = RandomData(4 << 20, 12);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(put);
  AddressedLimits placed = Placed(Limits(seg, ::orders::GET), *put);
  // Keeps the full length with nullptr in the unused places, and fills in the first five placed
  // pieces: the four that decoding needs and one spare.
  AddressedLimits five(placed.size());
  for (size_t i = 0, n = 0; i < placed.size() && n < 5; i++) {
    if (placed[i]) five[i] = placed[i], n++;
  }
  auto get = client->Get(Context::Background(), five, rs.Scheme(), int64_t(data.size()));
  ASSERT_OK(get);
  const int64_t size = int64_t(data.size());
  // Whether a piece download is still receiving at the close is a matter of timing, so the three
  // ranges are repeated: 60 early closes in all.
  for (int round = 0; round < 20; round++) {
    for (auto [off, want] :
         std::vector<std::pair<int64_t, size_t>>{{5, 1}, {0, 1}, {70000, 9000}}) {
      SCOPED_TRACE(fmt::format("round {} offset {} read {}", round, off, want));
      // The range is opened to the end of the segment although only a few bytes are read, so that
      // plenty of data is still to come when it is closed.
      auto r = (*get)->Range(Context::Background(), off, size - off);
      ASSERT_OK(r);
      std::string got(want, '\0');
      auto full = io::ReadFull(**r, io::AsWritableBytes(got));
      ASSERT_OK(full);
      EXPECT_EQ(got, data.substr(size_t(off), want));
      auto closed = (*r)->Close();
      ASSERT_OK(closed);
    }
  }
}

TEST_F(ECNetwork, DownloadFailsWithTooFewNodes) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  std::string data = RandomData(100000, 10);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_TRUE(put);
  // Three nodes are left, one fewer than the four pieces needed to decode.
  for (int i = 0; i < 7; i++) net_->Node(i).SetFaults({.RefuseDownloads = true});
  auto get = client->Get(Context::Background(), Limits(seg, ::orders::GET), rs.Scheme(),
                         int64_t(data.size()));
  ASSERT_TRUE(get);
  auto r = (*get)->Range(Context::Background(), 0, int64_t(data.size()));
  // Get succeeds because it contacts no node. The failure may come when the range is opened or
  // only when it is read, and both are accepted.
  if (r) {
    auto all = io::ReadAll(**r);
    EXPECT_FALSE(all);
    (void)(*r)->Close();
  }
}

TEST_F(ECNetwork, DeleteSucceedsWhileAnyNodeDeletes) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  std::string data = RandomData(50000, 11);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_TRUE(put);
  // Nine of ten nodes refuse. The one deletion is enough for success, and the refusals appear only
  // in the log, so success does not mean that every piece is gone.
  for (int i = 0; i < kNodes - 1; i++) net_->Node(i).SetFaults({.RefuseDeletes = true});
  ASSERT_TRUE(client->Delete(Context::Background(), Limits(seg, ::orders::DELETE)));
  EXPECT_FALSE(net_->Node(kNodes - 1).HasPiece(seg.pieces[kNodes - 1]));
  EXPECT_TRUE(net_->Node(0).HasPiece(seg.pieces[0]));
  EXPECT_TRUE(Logged("Failed deleting piece "));

  // Every node refusing: the delete fails with one of the failures.
  net_->Node(kNodes - 1).SetFaults({.RefuseDeletes = true});
  auto limits = Limits(seg, ::orders::DELETE);
  limits[kNodes - 1] = nullptr;  // an empty limit is no success
  auto d = client->Delete(Context::Background(), limits);
  ASSERT_FALSE(d);
  // The error keeps the class of a node's own failure, so a caller can tell a refusal by the piece
  // store from a failed dial, as in DeleteNeedsARealDeletion.
  EXPECT_TRUE(d.error().Has(piecestore::Error)) << d.error().Text();
}

// Kept connections: once every node has one, two uploads at once go over
// those same connections (no new handshake on any node), both complete,
// and each reads back as its own bytes.
TEST_F(ECNetwork, ConcurrentUploadsShareTheKeptConnections) {
  auto client = NewECClient();
  // A repair threshold of ten makes Put succeed only if every node took its piece. The warm-up
  // thus leaves no node without a connection; a lower threshold could leave one out and spoil the
  // handshake count.
  auto rs = Strategy(4, 10, 10, 10);
  {
    auto warm = NewSegment();
    io::BytesReader src(RandomData(5000, 20));
    ASSERT_TRUE(client->Put(Context::Background(), Limits(warm, ::orders::PUT), rs, src, Time()));
  }
  auto handshakes = [&] {
    int64_t total = 0;
    for (int i = 0; i < kNodes; i++) total += net_->Node(i).Stats().Handshakes;
    return total;
  };
  const int64_t before = handshakes();

  Segment segs[2] = {NewSegment(), NewSegment()};
  // Equal lengths but different seeds, so that pieces mixed up between the two uploads show as
  // wrong bytes and not as a wrong size.
  const std::string data[2] = {RandomData((3 << 20) + 17, 21), RandomData((3 << 20) + 17, 22)};
  std::optional<Result<PutResult>> puts[2];
  {
    // The thread joins at the end of this block, so both results are complete before they are read
    // below.
    std::jthread a([&] {
      io::BytesReader src(data[0]);
      puts[0] = client->Put(Context::Background(), Limits(segs[0], ::orders::PUT), rs, src, Time());
    });
    io::BytesReader src(data[1]);
    puts[1] = client->Put(Context::Background(), Limits(segs[1], ::orders::PUT), rs, src, Time());
  }
  for (int k = 0; k < 2; k++) {
    ASSERT_TRUE(*puts[k]) << puts[k]->error().Text();
    EXPECT_EQ(Count(**puts[k]), kNodes);
  }
  EXPECT_EQ(handshakes(), before);
  for (int k = 0; k < 2; k++) {
    auto get = client->Get(Context::Background(), Placed(Limits(segs[k], ::orders::GET), **puts[k]),
                           rs.Scheme(), int64_t(data[k].size()));
    ASSERT_OK(get);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(ReadRange(*get, 0, int64_t(data[k].size())) == data[k]) << "segment " << k;
    EXPECT_TRUE(client->Delete(Context::Background(),
                               Placed(Limits(segs[k], ::orders::DELETE), **puts[k])));
  }
  // Checked again after the downloads and deletes, which must go over the kept connections as
  // well.
  EXPECT_EQ(handshakes(), before);
}

// A request whose tasks cannot be started fails with ErrThreadStart; the
// process goes on and the next request works.
TEST_F(ECNetwork, NoThreadsIsAnErrorNotAnAbort) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 10, 10);
  auto seg = NewSegment();
  const std::string data = RandomData(100000, 23);
  int64_t startedBefore = 0;
  // Summed before and after the failed Put: equal totals show that no upload reached a node.
  for (int i = 0; i < kNodes; i++) startedBefore += net_->Node(i).Stats().UploadsStarted;

  std::optional<Result<PutResult>> put;
  ASSERT_TRUE(sync2::RunWithoutWorkers([&] {
    io::BytesReader src(data);
    put = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  }));
  ASSERT_FALSE(*put);
  EXPECT_TRUE(put->error().Has(errs2::ErrThreadStart)) << put->error().Text();
  int64_t startedAfter = 0;
  for (int i = 0; i < kNodes; i++) startedAfter += net_->Node(i).Stats().UploadsStarted;
  EXPECT_EQ(startedAfter, startedBefore);

  io::BytesReader src(data);
  // Uses the same piece IDs as the failed Put. A node refuses a piece it already holds, so this
  // also shows that the failure left nothing behind.
  auto stored = client->Put(Context::Background(), Limits(seg, ::orders::PUT), rs, src, Time());
  ASSERT_OK(stored);

  auto get = client->Get(Context::Background(), Placed(Limits(seg, ::orders::GET), *stored),
                         rs.Scheme(), int64_t(data.size()));
  ASSERT_OK(get);
  std::optional<Result<readcloser::ReadCloserPtr>> range;
  ASSERT_TRUE(
      sync2::RunWithoutWorkers([&] { range = (*get)->Range(Context::Background(), 0, 1000); }));
  ASSERT_FALSE(*range);
  EXPECT_TRUE(range->error().Has(errs2::ErrThreadStart)) << range->error().Text();
  EXPECT_EQ(ReadRange(*get, 0, int64_t(data.size())), data);

  std::optional<Status> deleted;
  ASSERT_TRUE(sync2::RunWithoutWorkers([&] {
    deleted = client->Delete(Context::Background(), Placed(Limits(seg, ::orders::DELETE), *stored));
  }));
  ASSERT_FALSE(*deleted);
  EXPECT_TRUE(deleted->error().Has(errs2::ErrThreadStart)) << deleted->error().Text();
  // The failed delete must leave the pieces in place, so that the retry below still has something
  // to delete.
  EXPECT_TRUE(net_->Node(0).HasPiece(seg.pieces[0]));
  ASSERT_TRUE(
      client->Delete(Context::Background(), Placed(Limits(seg, ::orders::DELETE), *stored)));
  EXPECT_FALSE(net_->Node(0).HasPiece(seg.pieces[0]));
}

TEST_F(ECNetwork, RepairPlacesTheMissingPieces) {
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 8, 10);
  auto seg = NewSegment();
  std::string data = RandomData(90000, 12);
  // Pieces 0-5 "exist"; the repair places 6..9 (target 8 + 4 - 10 = 2).
  auto limits = Limits(seg, ::orders::PUT_REPAIR);
  for (int i = 0; i < 6; i++) limits[size_t(i)] = nullptr;
  io::BytesReader src(data);
  auto rep =
      client->Repair(Context::Background(), limits, rs, src, Time(), std::chrono::seconds(30));
  ASSERT_OK(rep);
  // Four limits are offered and two successes meet the target. The other two may finish before the
  // cancellation reaches them, so up to four is correct.
  EXPECT_GE(Count(*rep), 2);
  // A repair starts its timer with the caller's 30 seconds, unlike an upload, which works out its
  // own time from the progress so far.
  EXPECT_TRUE(
      Logged("Starting a timer for 30s for repairing to 2 nodes to reach the success threshold (8 "
             "nodes)..."));
  EXPECT_TRUE(Logged(
      "Success threshold (8 nodes) reached by repairing to 2 nodes. Canceling the long tail..."));
}

TEST_F(ECNetwork, SegmentUnderSatelliteLimits) {
  // The limits come from the satellite as a segment store would fetch them.
  auto& sat = net_->satellite();
  const NodeID uplink = tc_->Identity().ID;
  auto client = NewECClient();
  auto rs = Strategy(4, 6, 8, 10);
  ::pointerdb::RedundancyScheme scheme;
  // These figures must agree with the Strategy above: the satellite hands out one limit per piece
  // from the total given here, and Put refuses a list whose length differs from its own total.
  scheme.set_min_req(4);
  scheme.set_repair_threshold(6);
  scheme.set_success_threshold(8);
  scheme.set_total(10);
  scheme.set_erasure_share_size(1024);

  ::metainfo::SegmentWriteRequest wreq;
  wreq.set_bucket("bucket");
  wreq.set_path("some/path");
  wreq.set_segment(-1);
  *wreq.mutable_redundancy() = scheme;
  wreq.set_max_encrypted_segment_size(1 << 20);
  auto created = sat.CreateSegment(net_->APIKey(), uplink, wreq);
  ASSERT_OK(created);
  ASSERT_EQ(created->addressed_limits_size(), 10);
  AddressedLimits putLimits;
  for (const auto& l : created->addressed_limits())
    putLimits.push_back(std::make_shared<::metainfo::AddressedOrderLimit>(l));

  std::string data = RandomData(654321, 13);
  io::BytesReader src(data);
  auto put = client->Put(Context::Background(), putLimits, rs, src, Time());
  ASSERT_OK(put);

  ::metainfo::SegmentCommitRequest creq;
  creq.set_bucket("bucket");
  creq.set_path("some/path");
  creq.set_segment(-1);
  auto* ptr = creq.mutable_pointer();
  ptr->set_type(::pointerdb::Pointer::REMOTE);
  // The length of the data itself, without padding. It comes back with the download and is passed
  // to Get, which returns exactly that many bytes.
  ptr->set_segment_size(int64_t(data.size()));
  auto* remote = ptr->mutable_remote();
  *remote->mutable_redundancy() = scheme;
  remote->set_root_piece_id(created->root_piece_id());
  // The index is the piece number, and failed pieces are skipped, so the pointer may list fewer
  // than ten pieces. That is why each one records its number explicitly.
  for (size_t i = 0; i < put->nodes.size(); i++) {
    if (!put->nodes[i]) continue;
    auto* piece = remote->add_remote_pieces();
    piece->set_piece_num(int32_t(i));
    piece->set_node_id(put->nodes[i]->id());
    *piece->mutable_hash() = *put->hashes[i];
  }
  // Every limit that was handed out goes back with the commit, including those of pieces that
  // failed or were cut.
  for (const auto& l : created->addressed_limits()) *creq.add_original_limits() = l.limit();
  auto committed = sat.CommitSegment(net_->APIKey(), uplink, creq);
  ASSERT_OK(committed);

  ::metainfo::SegmentDownloadRequest dreq;
  dreq.set_bucket("bucket");
  dreq.set_path("some/path");
  dreq.set_segment(-1);
  auto dl = sat.DownloadSegment(net_->APIKey(), uplink, dreq);
  ASSERT_OK(dl);
  // The satellite lists the limits in the order of the pointer's pieces.
  AddressedLimits getLimits(10);
  ASSERT_EQ(dl->addressed_limits_size(), dl->pointer().remote().remote_pieces_size());
  for (int j = 0; j < dl->addressed_limits_size(); j++) {
    // Position j in the reply is not the piece number once a piece is missing. If piece 2 was cut,
    // entry 2 of the reply belongs to piece 3, and using j as the index would feed the decoder
    // shares under wrong numbers.
    int num = dl->pointer().remote().remote_pieces(j).piece_num();
    getLimits[size_t(num)] =
        std::make_shared<::metainfo::AddressedOrderLimit>(dl->addressed_limits(j));
  }
  auto get =
      client->Get(Context::Background(), getLimits, rs.Scheme(), dl->pointer().segment_size());
  ASSERT_OK(get);
  EXPECT_EQ(ReadRange(*get, 0, int64_t(data.size())), data);
  EXPECT_EQ(ReadRange(*get, 300000, 12345), data.substr(300000, 12345));

  ::metainfo::SegmentDeleteRequest xreq;
  xreq.set_bucket("bucket");
  xreq.set_path("some/path");
  xreq.set_segment(-1);
  auto del = sat.DeleteSegment(net_->APIKey(), uplink, xreq);
  ASSERT_OK(del);
  // These stay in the satellite's order without being placed by piece number. Delete takes no
  // erasure scheme and treats each limit on its own.
  AddressedLimits delLimits;
  for (const auto& l : del->addressed_limits())
    delLimits.push_back(std::make_shared<::metainfo::AddressedOrderLimit>(l));
  ASSERT_TRUE(client->Delete(Context::Background(), delLimits));
  for (const auto& l : del->addressed_limits()) {
    // Finds the node through the limit itself, since the satellite chose the nodes and piece i
    // need not be on node i in this test.
    auto node = net_->NodeByID(*pb::ToNodeID(l.limit().storage_node_id()));
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->HasPiece(*pb::ToPieceID(l.limit().piece_id())));
  }
}

}  // namespace
}  // namespace nyrda::ec
