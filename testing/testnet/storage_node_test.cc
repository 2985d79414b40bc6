// The storage node's checks of limits and orders, and its faults.
#include "testing/testnet/storage_node.h"

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/piecestore_client.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/network.h"
#include "testing/testnet/test_util.h"

namespace nyrda::testnet {
namespace {

using grpc::StatusCode;
using testutil::DownloadPiece;
using testutil::UploadPiece;

// Lets tests share the suite's nodes without clashing: pieces stay on a node after a test, and a
// second upload under the same ID is answered with ALREADY_EXISTS.
PieceID RandomPiece() {
  PieceID id;
  RAND_bytes(reinterpret_cast<unsigned char*>(id.raw.data()), int(id.raw.size()));
  return id;
}

// A repeatable pattern, so expected bytes can be rebuilt from the length alone. Byte 0 is 7, byte
// 1 is 138, byte 2 is 269 % 251 = 18. The pattern repeats after 251 bytes, so data shifted by any
// other distance does not compare equal. A shorter result is a prefix of a longer one.
std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + 7) % 251);
  return s;
}

// Gives -1, which is no gRPC status, when the error carries no code; a comparison with an expected
// status then fails instead of matching by chance.
int CodeOf(const Error& e) { return e.Code().value_or(-1); }

// One network with two nodes serves the whole suite. Tests work on node 0 by default; node 1 is
// the other node that a limit can wrongly name, or that must stay unaffected by node 0's faults.
// Counters and pieces carry over between tests, so tests compare counters with a value read
// beforehand.
class StorageNodeTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    net_.Start([] { return Network::Start({.StorageNodes = 2}); });
  }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test uses a network that did
    // not start.
    ASSERT_TRUE(net_.Ready());
    // Faults and the order expiration live in the shared network, and tests leave them changed
    // when they end, so both are put back here and not at the end of a test.
    net_->ClearFaults();
    net_->satellite().SetOrderExpiration(std::chrono::hours(1));
  }

  StorageNode& node(size_t i = 0) { return net_->Node(i); }
  // Opens its own channel to the node on each call. The index has to agree with the one given to
  // limit(), unless the mismatch is what the test is about.
  std::unique_ptr<pb::PiecestoreClient> client(size_t i = 0) {
    auto ch = net_->DialNode(node(i));
    EXPECT_TRUE(ch);
    return pb::NewPiecestoreClient(*ch);
  }
  // The key of the uplink that also dials the nodes and is named in the limits; orders signed by
  // any other key are refused.
  signing::PrivateKey signer() { return SignerOf(net_->UplinkIdentity()); }
  ::orders::OrderLimit2 limit(const PieceID& piece, ::orders::PieceAction action, int64_t amount,
                              size_t nodeIndex = 0) {
    // nodeIndex selects the node named in the limit, not the node that will receive it. Passing 1
    // and then using client(0) yields a properly signed limit that node 0 must refuse.
    auto al = net_->satellite().NewAddressedLimit(net_->UplinkIdentity().ID, node(nodeIndex).ID(),
                                                  piece, action, amount);
    EXPECT_OK(al);
    // Returned by value, so a test may alter its limit freely, for instance to break the
    // signature.
    return al->limit();
  }
  // Stores a piece on node 0 and gives its ID.
  PieceID store(const std::string& data) {
    PieceID id = RandomPiece();
    auto up =
        UploadPiece(*client(), signer(), limit(id, ::orders::PUT, int64_t(data.size())), data);
    // EXPECT and not ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value. After a failed upload the ID is still returned, and the caller's later
    // checks run against a missing piece.
    EXPECT_OK(up);
    return id;
  }

  // Static so that the suite hooks can reach it without a fixture object.
  static inline testsupport::SuiteScoped<Network> net_;
};

TEST_F(StorageNodeTest, UploadAnswersWithTheNodesSignedHash) {
  const std::string data = Data(300000);
  PieceID id = RandomPiece();
  auto lim = limit(id, ::orders::PUT, int64_t(data.size()));
  auto up = UploadPiece(*client(), signer(), lim, data);
  ASSERT_OK(up);
  ASSERT_TRUE(up->has_done());
  EXPECT_EQ(up->done().piece_id(), pb::IdBytes(id));
  EXPECT_EQ(up->done().hash(), testutil::Sha256(data));
  // Verification uses the identity of node 0 itself, so a hash signed with another node's key
  // would not pass.
  auto signee = SigneeOf(node().Identity().PeerIdentity());
  EXPECT_TRUE(signing::VerifyPieceHashSignature(signee, up->done()));
  ASSERT_TRUE(node().HasPiece(id));
  // Reads the piece's file directly and not through a download, so a mistake in the download path
  // can't hide or cause a difference.
  std::ifstream f(node().PiecePath(id), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, data);
}

// Zero is a valid amount in both directions: a limit of 0 bytes still allows a piece to be stored,
// hashed and fetched, with no piece data moving.
TEST_F(StorageNodeTest, EmptyPiece) {
  PieceID id = RandomPiece();
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 0), "");
  ASSERT_OK(up);
  EXPECT_EQ(up->done().hash(), testutil::Sha256(""));
  auto got = DownloadPiece(*client(), signer(), limit(id, ::orders::GET, 0), 0, 0);
  EXPECT_FALSE(got.Err) << got.Err->Text();
  EXPECT_EQ(got.Data, "");
}

// One way to spoil an upload that would otherwise succeed, with the status the node must answer.
struct UploadCase {
  std::string name;
  // Changes the limit (after signing unless noted) or the options.
  std::function<void(StorageNodeTest*, ::orders::OrderLimit2&, testutil::UploadOptions&)> change;
  StatusCode code;
};

// Every case starts from a valid limit, fresh piece ID and default options, then changes one
// aspect, so the refusal can be traced to that aspect.
TEST_F(StorageNodeTest, UploadChecks) {
  const std::string data = Data(100000);
  // An identity that is neither the satellite the nodes trust nor the uplink on the connection;
  // cases use it in both roles.
  auto other = NewTestIdentity();
  ASSERT_TRUE(other);
  std::vector<UploadCase> cases = {
      {"tampered limit", [](auto*, auto& l, auto&) { l.set_limit(l.limit() + 1); },
       StatusCode::PERMISSION_DENIED},
      {"no signature", [](auto*, auto& l, auto&) { l.clear_satellite_signature(); },
       StatusCode::PERMISSION_DENIED},
      {"untrusted satellite",
       [&](auto*, auto& l, auto&) {
         // The satellite ID is replaced before signing, so ID and signature agree with each other.
         // What is left to refuse is that the node does not trust this satellite.
         l.set_satellite_id(pb::IdBytes(other->ID));
         l = *SignOrderLimit(SignerOf(*other), l);
       },
       StatusCode::PERMISSION_DENIED},
      {"signed by another key",
       [&](auto*, auto& l, auto&) { l = *SignOrderLimit(SignerOf(*other), l); },
       StatusCode::PERMISSION_DENIED},
      {"download limit",
       [](StorageNodeTest* t, auto& l, auto&) {
         // A new limit from the real satellite for the same piece and amount: its signature is
         // good and the action alone is wrong.
         l = t->limit(*pb::ToPieceID(l.piece_id()), ::orders::GET, l.limit());
       },
       StatusCode::PERMISSION_DENIED},
      {"delete limit",
       [](StorageNodeTest* t, auto& l, auto&) {
         l = t->limit(*pb::ToPieceID(l.piece_id()), ::orders::DELETE, l.limit());
       },
       StatusCode::PERMISSION_DENIED},
      {"expired limit",
       [](StorageNodeTest* t, auto& l, auto&) {
         // A negative lifetime makes the satellite sign a limit that ran out a second ago. It must
         // be set before the limit is requested, and it stays in force until the loop resets it
         // for the next case.
         net_->satellite().SetOrderExpiration(std::chrono::milliseconds(-1000));
         l = t->limit(*pb::ToPieceID(l.piece_id()), ::orders::PUT, l.limit());
       },
       StatusCode::PERMISSION_DENIED},
      {"limit for another node",
       [](StorageNodeTest* t, auto& l, auto&) {
         l = t->limit(*pb::ToPieceID(l.piece_id()), ::orders::PUT, l.limit(), 1);
       },
       StatusCode::PERMISSION_DENIED},
      {"limit for another uplink",
       [&](auto*, auto& l, auto&) {
         // The satellite's signature is good and the node is right, but the limit was issued to an
         // uplink other than the one on the TLS connection.
         auto al = net_->satellite().NewAddressedLimit(
             other->ID, net_->Node(0).ID(), *pb::ToPieceID(l.piece_id()), ::orders::PUT, l.limit());
         l = al->limit();
       },
       StatusCode::PERMISSION_DENIED},
      {"orders beyond the limit", [](auto*, auto&, auto& o) { o.OrderExtra = 1; },
       StatusCode::PERMISSION_DENIED},
      {"data without orders", [](auto*, auto&, auto& o) { o.SkipOrders = true; },
       StatusCode::PERMISSION_DENIED},
      {"data beyond the orders", [](auto*, auto&, auto& o) { o.OrderExtra = -1; },
       StatusCode::PERMISSION_DENIED},
      {"bad order signature", [](auto*, auto&, auto& o) { o.BadOrderSignature = true; },
       StatusCode::PERMISSION_DENIED},
      {"uplink hash of other data", [](auto*, auto&, auto& o) { o.WrongUplinkHash = true; },
       StatusCode::INVALID_ARGUMENT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the expired-limit case; without it the limits of all later cases would be expired
    // too, and they could be refused for the wrong reason.
    net_->satellite().SetOrderExpiration(std::chrono::hours(1));
    PieceID id = RandomPiece();
    auto lim = limit(id, ::orders::PUT, int64_t(data.size()));
    testutil::UploadOptions opts;
    c.change(this, lim, opts);
    auto before = node().Stats().UploadsRefused;
    auto up = UploadPiece(*client(), signer(), lim, data, opts);
    ASSERT_FALSE(up);
    EXPECT_EQ(CodeOf(up.error()), int(c.code)) << up.error().Text();
    EXPECT_FALSE(node().HasPiece(id));
    // Exactly one more, so a refusal is not counted twice. The counter is read without waiting,
    // which relies on the node counting the refusal before the uplink sees the status.
    EXPECT_EQ(node().Stats().UploadsRefused, before + 1);
  }
}

TEST_F(StorageNodeTest, SecondUploadOfAPieceIsRefused) {
  PieceID id = store(Data(10));
  // The second upload has a fresh valid limit and the same bytes, so the refusal depends on the ID
  // being taken and not on a difference in content.
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 10), Data(10));
  ASSERT_FALSE(up);
  EXPECT_EQ(CodeOf(up.error()), int(StatusCode::ALREADY_EXISTS));
}

TEST_F(StorageNodeTest, DownloadRanges) {
  const std::string data = Data(200000);
  PieceID id = store(data);
  struct Range {
    int64_t offset, size;
  };
  // Whole piece, first byte, last byte (199999 + 1 = 200000), a middle part, and an empty range
  // that starts exactly at the end. The last one is valid on the node and for substr, which
  // accepts a position equal to the length.
  for (auto r :
       std::vector<Range>{{0, 200000}, {0, 1}, {199999, 1}, {12345, 100000}, {200000, 0}}) {
    SCOPED_TRACE(fmt::format("{}+{}", r.offset, r.size));
    auto got = DownloadPiece(*client(), signer(), limit(id, ::orders::GET, int64_t(data.size())),
                             r.offset, r.size);
    EXPECT_FALSE(got.Err) << got.Err->Text();
    EXPECT_EQ(got.Data, data.substr(size_t(r.offset), size_t(r.size)));
  }
}

TEST_F(StorageNodeTest, DownloadChecks) {
  const std::string data = Data(50000);
  PieceID id = store(data);
  struct Case {
    std::string name;
    // A function and not a ready limit, so the limit is issued when its case runs and can be
    // altered after signing.
    std::function<::orders::OrderLimit2()> limit;
    int64_t offset, size;
    testutil::DownloadOptions opts;
    StatusCode code;
  };
  // The first case ends at 40000 + 10001 = 50001, one byte past the piece, while its size stays
  // within the limit of 50000; the range is therefore the only thing wrong. In the case with a
  // limit of 1000, the range fits the piece but 5000 bytes exceed what may be ordered.
  std::vector<Case> cases = {
      {"range past the end",
       [&] { return limit(id, ::orders::GET, 50000); },
       40000,
       10001,
       {},
       StatusCode::OUT_OF_RANGE},
      {"negative offset",
       [&] { return limit(id, ::orders::GET, 50000); },
       -1,
       10,
       {},
       StatusCode::OUT_OF_RANGE},
      {"missing piece",
       [&] { return limit(RandomPiece(), ::orders::GET, 50000); },
       0,
       10,
       {},
       StatusCode::NOT_FOUND},
      {"upload limit",
       [&] { return limit(id, ::orders::PUT, 50000); },
       0,
       10,
       {},
       StatusCode::PERMISSION_DENIED},
      {"limit for another node",
       [&] { return limit(id, ::orders::GET, 50000, 1); },
       0,
       10,
       {},
       StatusCode::PERMISSION_DENIED},
      {"orders beyond the limit",
       [&] { return limit(id, ::orders::GET, 1000); },
       0,
       5000,
       {},
       StatusCode::PERMISSION_DENIED},
      {"bad order signature",
       [&] { return limit(id, ::orders::GET, 50000); },
       0,
       5000,
       {.BadOrderSignature = true},
       StatusCode::PERMISSION_DENIED},
      {"tampered limit",
       [&] {
         auto l = limit(id, ::orders::GET, 50000);
         // Raised after the satellite signed, so the signature no longer covers the content. The
         // 10 bytes asked for would have fitted the original limit.
         l.set_limit(1 << 30);
         return l;
       },
       0,
       10,
       {},
       StatusCode::PERMISSION_DENIED},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DownloadPiece(*client(), signer(), c.limit(), c.offset, c.size, c.opts);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(CodeOf(*got.Err), int(c.code)) << got.Err->Text();
    // A refusal must come before any piece byte, also where a part of the range could have been
    // paid for.
    EXPECT_EQ(got.Data, "");
  }
}

TEST_F(StorageNodeTest, DeleteChecks) {
  PieceID id = store(Data(1000));
  ::piecestore::PieceDeleteRequest req;
  // Properly signed limits for this piece and node, but for the wrong action: permission to write
  // or read must not allow deletion.
  for (auto action : {::orders::PUT, ::orders::GET}) {
    *req.mutable_limit() = limit(id, action, 0);
    auto r = client()->Delete(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), int(StatusCode::PERMISSION_DENIED));
  }
  *req.mutable_limit() = limit(id, ::orders::DELETE, 0, 1);
  auto wrongNode = client()->Delete(Context::Background(), req);
  ASSERT_FALSE(wrongNode);
  EXPECT_EQ(CodeOf(wrongNode.error()), int(StatusCode::PERMISSION_DENIED));
  // Looks at the piece after all three refusals, since a node could answer with an error and still
  // have removed it.
  EXPECT_TRUE(node().HasPiece(id));

  *req.mutable_limit() = limit(id, ::orders::DELETE, 0);
  auto ok = client()->Delete(Context::Background(), req);
  ASSERT_OK(ok);
  EXPECT_FALSE(node().HasPiece(id));
  // Sends the identical request again. The limit still passes its checks, so the answer is
  // NOT_FOUND for the piece and not PERMISSION_DENIED.
  auto again = client()->Delete(Context::Background(), req);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), int(StatusCode::NOT_FOUND));
}

TEST_F(StorageNodeTest, FaultRefusals) {
  PieceID id = store(Data(1000));
  // Set after the piece is stored, because faults apply to calls that start later and the store
  // itself would have been refused.
  node().SetFaults({.RefuseUploads = true, .RefuseDownloads = true, .RefuseDeletes = true});
  auto up = UploadPiece(*client(), signer(), limit(RandomPiece(), ::orders::PUT, 10), Data(10));
  ASSERT_FALSE(up);
  EXPECT_EQ(CodeOf(up.error()), int(StatusCode::UNAVAILABLE));
  auto got = DownloadPiece(*client(), signer(), limit(id, ::orders::GET, 1000), 0, 1000);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(CodeOf(*got.Err), int(StatusCode::UNAVAILABLE));
  ::piecestore::PieceDeleteRequest req;
  *req.mutable_limit() = limit(id, ::orders::DELETE, 0);
  auto del = client()->Delete(Context::Background(), req);
  ASSERT_FALSE(del);
  EXPECT_EQ(CodeOf(del.error()), int(StatusCode::UNAVAILABLE));
  EXPECT_TRUE(node().HasPiece(id));
  // Node 1 is unaffected.
  auto fine =
      UploadPiece(*client(1), signer(), limit(RandomPiece(), ::orders::PUT, 10, 1), Data(10));
  EXPECT_OK(fine);
}

TEST_F(StorageNodeTest, FaultBadPieceHashes) {
  using HF = Faults::HashFault;
  auto signee = SigneeOf(node().Identity().PeerIdentity());
  const std::string data = Data(5000);
  for (auto fault : {HF::BadSignature, HF::WrongPieceID, HF::WrongHash, HF::NoHash}) {
    SCOPED_TRACE(int(fault));
    node().SetFaults({.UploadHash = fault});
    PieceID id = RandomPiece();
    auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 5000), data);
    // The call succeeds with each of these faults; the uplink can notice them only by examining
    // the answer.
    ASSERT_OK(up);
    if (fault == HF::NoHash) {
      EXPECT_FALSE(up->has_done());
      continue;
    }
    const auto& h = up->done();
    bool sigOk = bool(signing::VerifyPieceHashSignature(signee, h));
    // Each fault spoils one property and leaves the other two intact. With WrongHash, for example,
    // the signature verifies and the piece ID matches, but the hash is not that of the data.
    EXPECT_EQ(sigOk, fault != HF::BadSignature);
    EXPECT_EQ(h.piece_id() == pb::IdBytes(id), fault != HF::WrongPieceID);
    EXPECT_EQ(h.hash() == testutil::Sha256(data), fault != HF::WrongHash);
  }
}

TEST_F(StorageNodeTest, FaultCorruptDownloads) {
  const std::string data = Data(70000);
  PieceID id = store(data);
  node().SetFaults({.CorruptDownloads = true});
  auto got = DownloadPiece(*client(), signer(), limit(id, ::orders::GET, 70000), 0, 70000);
  EXPECT_FALSE(got.Err);
  // Fatal, because the loop below indexes both strings up to the same length.
  ASSERT_EQ(got.Data.size(), data.size());
  // Inverting again must restore the original: byte 0 is 0x07, arrives as 0xF8 and turns back into
  // 0x07. The cast is needed because ~ works on an int.
  for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(char(~got.Data[i]), data[i]) << i;
}

TEST_F(StorageNodeTest, FaultDropMidStream) {
  const std::string data = Data(300000);
  // Stored before any fault is set, so the download half has a complete piece to break off.
  PieceID stored = store(data);

  node().SetFaults({.DropUploadAfter = 100000});
  PieceID id = RandomPiece();
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 300000), data);
  ASSERT_FALSE(up);
  EXPECT_FALSE(node().HasPiece(id));

  node().SetFaults({.DropDownloadAfter = 100000});
  auto got = DownloadPiece(*client(), signer(), limit(stored, ::orders::GET, 300000), 0, 300000);
  ASSERT_TRUE(got.Err);
  // An upper bound and not an exact count, since the cancellation may overtake data still on its
  // way. Whatever did arrive must be an unaltered prefix.
  EXPECT_LE(got.Data.size(), 100000u);
  EXPECT_EQ(got.Data, data.substr(0, got.Data.size()));
}

TEST_F(StorageNodeTest, FaultStallEndsWithTheUplinksCancellation) {
  node().SetFaults({.UploadDelay = kForever});
  auto before = node().Stats();
  PieceID id = RandomPiece();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Runs beside the upload because UploadPiece blocks this thread until the call ends, and with an
  // endless delay only the cancellation ends it.
  std::jthread canceller([&, cancel = cancel] {
    // Cancel once the node holds the whole upload.
    while (node().Stats().BytesReceived < before.BytesReceived + 1000) std::this_thread::yield();
    cancel();
  });
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 1000), Data(1000), {}, ctx);
  canceller.join();
  ASSERT_FALSE(up);
  EXPECT_EQ(CodeOf(up.error()), int(StatusCode::CANCELLED)) << up.error().Text();
  // The node notices the cancellation and stores nothing.
  while (node().Stats().UploadsCancelled == before.UploadsCancelled) std::this_thread::yield();
  // Checked after the wait above, as the uplink's call can return before the node's handler has
  // finished.
  EXPECT_FALSE(node().HasPiece(id));
}

TEST_F(StorageNodeTest, FaultStallDuringTheData) {
  // The node stops taking data after 100,000 bytes: the uplink's sends block
  // until it gives up, and the node never sees the rest.
  node().SetFaults({.UploadStallAfter = 100000});
  // 1,048,576 bytes, far more than the stall point, so plenty is still unsent when the node stops
  // reading.
  const std::string data = Data(1 << 20);
  auto before = node().Stats();
  PieceID id = RandomPiece();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (node().Stats().BytesReceived < before.BytesReceived + 100000) std::this_thread::yield();
    cancel();
  });
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 1 << 20), data, {}, ctx);
  canceller.join();
  ASSERT_FALSE(up);
  EXPECT_EQ(CodeOf(up.error()), int(StatusCode::CANCELLED)) << up.error().Text();
  while (node().Stats().UploadsCancelled == before.UploadsCancelled) std::this_thread::yield();
  // Strictly less than the whole and not exactly 100,000, because data is taken in messages and
  // the last one may pass the threshold.
  EXPECT_LT(node().Stats().BytesReceived - before.BytesReceived, int64_t(data.size()));
  EXPECT_FALSE(node().HasPiece(id));

  // A stall that ends lets the upload go on.
  node().SetFaults({.UploadStallAfter = 0, .UploadStallFor = std::chrono::milliseconds(50)});
  PieceID later = RandomPiece();
  // Threshold 0 stalls right after the order limit, before piece data; after 50 ms the same call
  // must carry on and store the piece.
  auto fine = UploadPiece(*client(), signer(), limit(later, ::orders::PUT, 300000), Data(300000));
  ASSERT_OK(fine);
  EXPECT_TRUE(node().HasPiece(later));
}

TEST_F(StorageNodeTest, FaultDropBeforeAnyData) {
  // 0 is a real threshold, unlike -1, which turns the fault off: the stream is dropped before the
  // first piece byte is taken.
  node().SetFaults({.DropUploadAfter = 0});
  auto before = node().Stats();
  PieceID id = RandomPiece();
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 1000), Data(1000));
  ASSERT_FALSE(up);
  EXPECT_EQ(node().Stats().BytesReceived, before.BytesReceived);
  EXPECT_FALSE(node().HasPiece(id));
}

TEST_F(StorageNodeTest, FaultDelayedUploadStillStores) {
  node().SetFaults({.UploadDelay = std::chrono::milliseconds(50),
                    .DownloadDelay = std::chrono::milliseconds(50)});
  const std::string data = Data(1000);
  PieceID id = RandomPiece();
  auto up = UploadPiece(*client(), signer(), limit(id, ::orders::PUT, 1000), data);
  ASSERT_OK(up);
  EXPECT_TRUE(node().HasPiece(id));
  auto got = DownloadPiece(*client(), signer(), limit(id, ::orders::GET, 1000), 0, 1000);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Data, data);
}

// Uses a network of its own, since closing a node of the shared one would break the tests that
// follow.
TEST(StorageNodeClose, EndsAStalledCall) {
  auto net = Network::Start({.StorageNodes = 1});
  ASSERT_OK(net);
  auto& n = **net;
  n.Node(0).SetFaults({.UploadDelay = kForever});
  auto al = n.satellite().NewAddressedLimit(n.UplinkIdentity().ID, n.Node(0).ID(), RandomPiece(),
                                            ::orders::PUT, 10);
  ASSERT_TRUE(al);
  auto client = pb::NewPiecestoreClient(*n.DialNode(n.Node(0)));
  // Close has to come from a second thread while this one is blocked in the upload. The node is
  // new and its counters start at 0, so 10 received bytes mean that the whole upload is in and the
  // call is held by the delay.
  std::jthread closer([&] {
    while (n.Node(0).Stats().BytesReceived < 10) std::this_thread::yield();
    n.Node(0).Close();
  });
  auto up = UploadPiece(*client, SignerOf(n.UplinkIdentity()), al->limit(), Data(10));
  closer.join();
  EXPECT_FALSE(up);
}

TEST(StorageNodeServing, FromItsStartUntilItsClose) {
  auto net = Network::Start({.StorageNodes = 2});
  ASSERT_OK(net);
  auto& n = **net;
  // A copy, because Address() returns a reference into the node and the value is still needed
  // after that node has been stopped.
  const std::string addr = n.Node(0).Address();
  EXPECT_TRUE(NodeServesInProcess(addr));
  EXPECT_TRUE(NodeServesInProcess(n.Node(1).Address()));
  EXPECT_FALSE(NodeServesInProcess("127.0.0.1:1"));
  ASSERT_TRUE(n.StopNode(0));
  EXPECT_FALSE(NodeServesInProcess(addr));
  EXPECT_TRUE(NodeServesInProcess(n.Node(1).Address()));
  ASSERT_TRUE(n.StartNode(0));
  // The restarted node returns to its old address, so the same string can be looked up again
  // below.
  EXPECT_EQ(n.Node(0).Address(), addr);
  EXPECT_TRUE(NodeServesInProcess(addr));
  n.Close();
  EXPECT_FALSE(NodeServesInProcess(addr));
}

}  // namespace
}  // namespace nyrda::testnet

namespace nyrda::testnet {
namespace {

// Eight threads move four pieces each, 32 uploads and downloads in all; even threads use node 0
// and odd ones node 1, so four threads share each node.
TEST_F(StorageNodeTest, ConcurrentTransfers) {
  constexpr int kThreads = 8, kPieces = 4;
  // One slot per thread, created before the threads start and never resized, so they write without
  // a lock.
  std::vector<std::vector<PieceID>> ids(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    // Leaving this block destroys the vector and thereby joins all threads; the results may be
    // read only after that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value, as the loop goes on changing its own variable while the threads
      // run.
      threads.emplace_back([&, t] {
        auto c = client(size_t(t % 2));
        // Lengths run from 20000 to 27000. The threads' data share a common prefix, so a mix-up
        // between threads shows as a wrong length.
        const std::string data = Data(size_t(20000 + t * 1000));
        for (int p = 0; p < kPieces; p++) {
          PieceID id = RandomPiece();
          auto up = UploadPiece(
              *c, signer(), limit(id, ::orders::PUT, int64_t(data.size()), size_t(t % 2)), data);
          if (!up) {
            // Records the error for the main thread and ends this thread at its first failure.
            failures[size_t(t)] = up.error().Text();
            return;
          }
          auto got = DownloadPiece(*c, signer(),
                                   limit(id, ::orders::GET, int64_t(data.size()), size_t(t % 2)), 0,
                                   int64_t(data.size()));
          if (got.Err || got.Data != data) {
            failures[size_t(t)] = got.Err ? got.Err->Text() : "data differs";
            return;
          }
          // Reached only after the piece was read back intact, so the list holds confirmed pieces.
          ids[size_t(t)].push_back(id);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[size_t(t)], "") << t;
    for (const auto& id : ids[size_t(t)]) EXPECT_TRUE(node(size_t(t % 2)).HasPiece(id));
  }
}

}  // namespace
}  // namespace nyrda::testnet
