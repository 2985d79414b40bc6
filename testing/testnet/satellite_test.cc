// The satellite's checks and answers, over the RPC protocol.
#include "testing/testnet/satellite.h"

#include <set>

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/timestamp.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/network.h"

namespace nyrda::testnet {
namespace {

using grpc::StatusCode;

// Gives -1 for an error that carries no code. No gRPC status has that value, so such an error
// fails the comparison with the expected code instead of passing by chance.
int CodeOf(const Error& e) { return e.Code().value_or(-1); }

::pointerdb::RedundancyScheme Scheme(int k, int repair, int success, int n, int share = 256) {
  ::pointerdb::RedundancyScheme rs;
  // Nothing is checked here on purpose: the refusal cases build schemes that break the order
  // required <= repair <= success <= total. One stripe holds k shares, so k = 2 with the default
  // share of 256 bytes makes stripes of 512 bytes.
  rs.set_min_req(k);
  rs.set_repair_threshold(repair);
  rs.set_success_threshold(success);
  rs.set_total(n);
  rs.set_erasure_share_size(share);
  return rs;
}

// All tests run against one network, so committed pointers, node exclusions and the order
// expiration outlive the test that made them. Tests keep apart by using their own bucket names or
// the second API key, and a new test has to do the same.
class SatelliteTest : public ::testing::Test {
 public:
  // The number of nodes is part of what the tests check: five pieces just fit, six are refused,
  // and with one node excluded only four can be placed.
  static void SetUpTestSuite() {
    net_.Start([] {
      return Network::Start({.StorageNodes = 5, .APIKeys = {"key-one", "key-two"}});
    });
  }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    // A fatal failure here leaves SetUp before net_ is dereferenced, and gtest then skips the test
    // body.
    ASSERT_TRUE(net_.Ready());
    meta_ = pb::NewMetainfoClient(net_->DialSatellite());
    // Set again before each test because ExpiredCreationsCannotBeCommitted leaves a negative
    // expiration behind on the shared satellite.
    net_->satellite().SetOrderExpiration(std::chrono::hours(1));
  }

  pb::CallOptions key(const std::string& k = "key-one") { return Network::APIKeyCallOptions(k); }

  // Commits the last segment (index -1) of a path with its data held in the pointer itself, so no
  // storage node takes part. ASSERT_OK returns only from this helper: after a failure the calling
  // test is marked failed but runs on.
  void CommitInline(const std::string& bucket, const std::string& path,
                    const std::string& k = "key-one", const std::string& data = "x") {
    ::metainfo::SegmentCommitRequest req;
    req.set_bucket(bucket);
    req.set_path(path);
    req.set_segment(-1);
    req.mutable_pointer()->set_type(::pointerdb::Pointer::INLINE);
    req.mutable_pointer()->set_inline_segment(data);
    req.mutable_pointer()->set_segment_size(int64_t(data.size()));
    auto r = meta_->CommitSegment(Context::Background(), req, key(k));
    ASSERT_OK(r);
  }

  static inline testsupport::SuiteScoped<Network> net_;
  std::unique_ptr<pb::MetainfoClient> meta_;
};

TEST_F(SatelliteTest, EveryMethodChecksTheAPIKey) {
  const Context bg = Context::Background();
  // The last entry sends two keys that are each accepted alone. Sending both must be refused just
  // as sending none is.
  std::vector<std::pair<std::string, pb::CallOptions>> bad = {
      {"no key", {}},
      {"wrong key", key("key-three")},
      {"empty key", key("")},
      {"two keys", {key("key-one")[0], key("key-two")[0]}},
  };
  ::metainfo::SegmentWriteRequest create;
  *create.mutable_redundancy() = Scheme(2, 3, 4, 4);
  // This request is well formed, while the other five methods below get empty ones. Expecting
  // UNAUTHENTICATED for those too pins the order of the checks: the key is judged before the
  // content of the request.
  create.set_max_encrypted_segment_size(1000);
  for (auto& [name, opts] : bad) {
    SCOPED_TRACE(name);
    std::vector<Error> errs;
    errs.push_back(meta_->CreateSegment(bg, create, opts).error());
    errs.push_back(meta_->CommitSegment(bg, {}, opts).error());
    errs.push_back(meta_->SegmentInfo(bg, {}, opts).error());
    errs.push_back(meta_->DownloadSegment(bg, {}, opts).error());
    errs.push_back(meta_->DeleteSegment(bg, {}, opts).error());
    errs.push_back(meta_->ListSegments(bg, {}, opts).error());
    for (auto& e : errs) EXPECT_EQ(CodeOf(e), int(StatusCode::UNAUTHENTICATED)) << e.Text();
  }
}

TEST_F(SatelliteTest, PointersAreKeptPerAPIKey) {
  // Stored under key-one only. The same bucket, path and segment are then looked up with both
  // keys, so the key is the one thing that differs between the two answers.
  CommitInline("shared", "object", "key-one", "one");
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("shared");
  info.set_path("object");
  info.set_segment(-1);
  auto mine = meta_->SegmentInfo(Context::Background(), info, key("key-one"));
  ASSERT_OK(mine);
  EXPECT_EQ(mine->pointer().inline_segment(), "one");
  // CommitInline sets no creation date, so the one found here was added by the satellite.
  EXPECT_TRUE(mine->pointer().has_creation_date());
  auto theirs = meta_->SegmentInfo(Context::Background(), info, key("key-two"));
  ASSERT_FALSE(theirs);
  // The other key's object is reported as missing, not as forbidden, so the answer doesn't reveal
  // that the path is in use under another key.
  EXPECT_EQ(CodeOf(theirs.error()), int(StatusCode::NOT_FOUND));
}

TEST_F(SatelliteTest, MissingSegmentsAreNotFound) {
  const Context bg = Context::Background();
  // Covers the last segment (-1) as well as numbered ones. Each of the three methods must report a
  // missing pointer with the same code.
  for (int64_t segment : {-1, 0, 7}) {
    ::metainfo::SegmentInfoRequest info;
    info.set_bucket("nothing");
    info.set_path("here");
    info.set_segment(segment);
    ::metainfo::SegmentDownloadRequest dl;
    dl.set_bucket("nothing");
    dl.set_path("here");
    dl.set_segment(segment);
    ::metainfo::SegmentDeleteRequest del;
    del.set_bucket("nothing");
    del.set_path("here");
    del.set_segment(segment);
    EXPECT_EQ(CodeOf(meta_->SegmentInfo(bg, info, key()).error()), int(StatusCode::NOT_FOUND));
    EXPECT_EQ(CodeOf(meta_->DownloadSegment(bg, dl, key()).error()), int(StatusCode::NOT_FOUND));
    EXPECT_EQ(CodeOf(meta_->DeleteSegment(bg, del, key()).error()), int(StatusCode::NOT_FOUND));
  }
  // An index below -1 is no segment at all.
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("nothing");
  // The bucket doesn't exist either, yet the expected code is INVALID_ARGUMENT and not NOT_FOUND:
  // the index is validated before the lookup.
  info.set_segment(-2);
  EXPECT_EQ(CodeOf(meta_->SegmentInfo(bg, info, key()).error()), int(StatusCode::INVALID_ARGUMENT));
}

TEST_F(SatelliteTest, SegmentIndexesAreDistinct) {
  ::metainfo::SegmentCommitRequest req;
  req.set_bucket("idx");
  req.set_path("obj");
  req.set_segment(3);
  req.mutable_pointer()->set_inline_segment("third");
  ASSERT_TRUE(meta_->CommitSegment(Context::Background(), req, key()));
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("idx");
  info.set_path("obj");
  info.set_segment(3);
  auto got = meta_->SegmentInfo(Context::Background(), info, key());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pointer().inline_segment(), "third");
  // Only index 3 was committed. Asking for the last segment must not fall back to the highest
  // index that exists.
  info.set_segment(-1);
  EXPECT_FALSE(meta_->SegmentInfo(Context::Background(), info, key()));
}

TEST_F(SatelliteTest, CreateSegmentHandsOutSignedLimitsOnDistinctNodes) {
  ::metainfo::SegmentWriteRequest req;
  req.set_bucket("b");
  req.set_segment(-1);
  *req.mutable_redundancy() = Scheme(2, 3, 4, 5, 1024);
  req.set_max_encrypted_segment_size(10000);
  auto expires = pb::TimestampProto(Time::Now().Add(std::chrono::hours(24)));
  *req.mutable_expiration() = *expires;
  auto resp = meta_->CreateSegment(Context::Background(), req, key());
  ASSERT_OK(resp);
  // One limit per piece of the scheme's total. With five nodes in the network, each of them has to
  // be picked exactly once.
  ASSERT_EQ(resp->addressed_limits_size(), 5);
  auto root = pb::ToPieceID(resp->root_piece_id());
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->IsZero());
  auto satSignee = SigneeOf(net_->satellite().Identity().PeerIdentity());
  std::set<NodeID> nodes;
  std::set<std::string> serials;
  for (const auto& al : resp->addressed_limits()) {
    const auto& l = al.limit();
    auto node = pb::ToNodeID(l.storage_node_id());
    ASSERT_TRUE(node);
    nodes.insert(*node);
    serials.insert(l.serial_number());
    // Fatal, because the next line dereferences the node that was looked up.
    ASSERT_NE(net_->NodeByID(*node), nullptr);
    EXPECT_EQ(al.storage_node_address().address(), net_->NodeByID(*node)->Address());
    // The response carries only the root piece ID. The ID in each limit is derived from it and the
    // node's ID, so the pieces of one segment have different names on different nodes.
    EXPECT_EQ(l.piece_id(), pb::IdBytes(root->Derive(*node)));
    EXPECT_EQ(l.uplink_id(), pb::IdBytes(net_->UplinkIdentity().ID));
    EXPECT_EQ(l.satellite_id(), pb::IdBytes(net_->satellite().ID()));
    EXPECT_EQ(l.action(), ::orders::PUT);
    // A stripe is 2 * 1024 = 2048 bytes and 10004 / 2048 rounds up to 5. Each piece gets one
    // 1024-byte share per stripe, hence 5 * 1024 = 5120 bytes per node.
    EXPECT_EQ(l.limit(), 5120);  // 10000 bytes and the 4-byte trailer: 5 stripes of 2 KiB
    EXPECT_EQ(l.piece_expiration().seconds(), expires->seconds());
    EXPECT_TRUE(l.has_order_expiration());
    EXPECT_TRUE(VerifyOrderLimitSignature(satSignee, l));
  }
  // Sets drop duplicates, so a size of five shows that no node and, below, no serial number was
  // handed out twice.
  EXPECT_EQ(nodes.size(), 5u);
  EXPECT_EQ(serials.size(), 5u);
}

TEST_F(SatelliteTest, CreateSegmentRefusals) {
  struct Case {
    std::string name;
    ::pointerdb::RedundancyScheme rs;
    int64_t max;
    StatusCode code;
  };
  // Each case departs in one respect from Scheme(2, 3, 4, 4) with a size of 1000, which other
  // tests use successfully. The first is a valid request that five nodes can't satisfy, so it is
  // told apart by RESOURCE_EXHAUSTED; the rest are malformed whatever the network looks like.
  std::vector<Case> cases = {
      {"more pieces than nodes", Scheme(2, 3, 6, 6), 1000, StatusCode::RESOURCE_EXHAUSTED},
      {"no required count", Scheme(0, 3, 4, 4), 1000, StatusCode::INVALID_ARGUMENT},
      {"total below required", Scheme(4, 4, 4, 3), 1000, StatusCode::INVALID_ARGUMENT},
      {"thresholds out of order", Scheme(2, 4, 3, 4), 1000, StatusCode::INVALID_ARGUMENT},
      {"no share size", Scheme(2, 3, 4, 4, 0), 1000, StatusCode::INVALID_ARGUMENT},
      {"negative size", Scheme(2, 3, 4, 4), -1, StatusCode::INVALID_ARGUMENT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::metainfo::SegmentWriteRequest req;
    req.set_bucket("b");
    *req.mutable_redundancy() = c.rs;
    req.set_max_encrypted_segment_size(c.max);
    auto r = meta_->CreateSegment(Context::Background(), req, key());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), int(c.code)) << r.error().Text();
  }
}

TEST_F(SatelliteTest, ExcludedNodesAreNotChosen) {
  const NodeID out = net_->Node(2).ID();
  // With this node out, four are left, exactly as many as the first scheme below needs.
  net_->satellite().ExcludeNode(out, true);
  ::metainfo::SegmentWriteRequest req;
  req.set_bucket("b");
  *req.mutable_redundancy() = Scheme(2, 3, 4, 4);
  req.set_max_encrypted_segment_size(1000);
  // A single creation of four pieces could miss the excluded node by luck, so it is repeated.
  for (int i = 0; i < 5; i++) {
    auto r = meta_->CreateSegment(Context::Background(), req, key());
    ASSERT_OK(r);
    for (const auto& al : r->addressed_limits())
      EXPECT_NE(al.limit().storage_node_id(), pb::IdBytes(out));
  }
  *req.mutable_redundancy() = Scheme(2, 3, 5, 5);
  // Five pieces need all five nodes. The satellite must refuse rather than fall back to the
  // excluded one.
  EXPECT_EQ(CodeOf(meta_->CreateSegment(Context::Background(), req, key()).error()),
            int(StatusCode::RESOURCE_EXHAUSTED));
  // The exclusion lives in the shared satellite. Left in place, it would make any later creation
  // of five pieces fail.
  net_->satellite().ExcludeNode(out, false);
}

TEST_F(SatelliteTest, CommitChecksRemotePointers) {
  // The in-process operations stand in for the uplink's pieces here.
  auto& sat = net_->satellite();
  // The in-process calls take the API key and the caller's node ID as plain arguments, which lets
  // the test pose as another caller further down.
  const NodeID uplink = net_->UplinkIdentity().ID;
  ::metainfo::SegmentWriteRequest create;
  create.set_bucket("c");
  *create.mutable_redundancy() = Scheme(1, 1, 2, 2);
  create.set_max_encrypted_segment_size(100);
  auto made = sat.CreateSegment("key-one", uplink, create);
  ASSERT_OK(made);

  // Builds a pointer with a single piece that always comes from limit 0, so 0 is the only piece
  // number that fits. The accepted commit below shows that one piece is enough even though the
  // scheme's success threshold is two.
  auto pointer = [&](bool goodSignature, int pieceNum) {
    ::pointerdb::Pointer p;
    p.set_type(::pointerdb::Pointer::REMOTE);
    p.set_segment_size(50);
    *p.mutable_remote()->mutable_redundancy() = create.redundancy();
    p.mutable_remote()->set_root_piece_id(made->root_piece_id());
    const auto& l = made->addressed_limits(0).limit();
    auto* rp = p.mutable_remote()->add_remote_pieces();
    rp->set_piece_num(pieceNum);
    rp->set_node_id(l.storage_node_id());
    ::orders::PieceHash h;
    h.set_piece_id(l.piece_id());
    // No data is uploaded in this test, so any 32 bytes will do as the hash. What matters is who
    // signs it and for which piece ID.
    h.set_hash(std::string(32, 'h'));
    StorageNode* node = net_->NodeByID(*pb::ToNodeID(l.storage_node_id()));
    // The bad variant is a well-formed signature made with the uplink's key instead of the node's,
    // so it tests whose key was used and not merely whether the signature parses.
    auto signer = SignerOf(goodSignature ? node->Identity() : net_->UplinkIdentity());
    *rp->mutable_hash() = *signing::SignPieceHash(signer, h);
    return p;
  };
  ::metainfo::SegmentCommitRequest commit;
  // Every refused commit below refers to the same creation as the one that finally succeeds. The
  // test therefore also shows that a refusal doesn't use up the limits.
  commit.set_bucket("c");
  commit.set_path("o");
  commit.set_segment(-1);

  *commit.mutable_pointer() = pointer(false, 0);
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-one", uplink, commit).error()),
            int(StatusCode::INVALID_ARGUMENT));
  *commit.mutable_pointer() = pointer(true, 1);  // piece 1 belongs to the other node
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-one", uplink, commit).error()),
            int(StatusCode::INVALID_ARGUMENT));
  *commit.mutable_pointer() = pointer(true, 5);
  // The creation handed out pieces 0 and 1 only, so 5 lies outside the scheme's total.
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-one", uplink, commit).error()),
            int(StatusCode::INVALID_ARGUMENT));
  *commit.mutable_pointer() = pointer(true, 0);
  // One byte more than the maximum of 100 given at creation.
  commit.mutable_pointer()->set_segment_size(101);
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-one", uplink, commit).error()),
            int(StatusCode::INVALID_ARGUMENT));
  *commit.mutable_pointer() = pointer(true, 0);
  // From here on the pointer itself is valid. First only the API key differs from the creation,
  // then only the uplink ID, and either is enough for a refusal.
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-two", uplink, commit).error()),
            int(StatusCode::INVALID_ARGUMENT));
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-one", net_->Node(0).ID(), commit).error()),
            int(StatusCode::INVALID_ARGUMENT));
  auto ok = sat.CommitSegment("key-one", uplink, commit);
  ASSERT_OK(ok);
  // Limits are used once.
  EXPECT_EQ(CodeOf(sat.CommitSegment("key-one", uplink, commit).error()),
            int(StatusCode::INVALID_ARGUMENT));

  ::metainfo::SegmentDownloadRequest dl;
  dl.set_bucket("c");
  dl.set_path("o");
  dl.set_segment(-1);
  auto limits = sat.DownloadSegment("key-one", uplink, dl);
  ASSERT_OK(limits);
  // The scheme has two pieces, but only one was committed, and only committed pieces get a
  // download limit.
  ASSERT_EQ(limits->addressed_limits_size(), 1);
  EXPECT_EQ(limits->addressed_limits(0).limit().action(), ::orders::GET);
  // Reading uses the piece ID handed out at creation, since that is the name the node stored the
  // piece under.
  EXPECT_EQ(limits->addressed_limits(0).limit().piece_id(),
            made->addressed_limits(0).limit().piece_id());

  ::metainfo::SegmentDeleteRequest del;
  del.set_bucket("c");
  del.set_path("o");
  del.set_segment(-1);
  auto dels = sat.DeleteSegment("key-one", uplink, del);
  ASSERT_TRUE(dels);
  ASSERT_EQ(dels->addressed_limits_size(), 1);
  EXPECT_EQ(dels->addressed_limits(0).limit().action(), ::orders::DELETE);
  // The first delete removed the pointer when it handed out the limits. It doesn't wait for the
  // nodes to delete their pieces, so a second delete finds nothing.
  EXPECT_EQ(CodeOf(sat.DeleteSegment("key-one", uplink, del).error()), int(StatusCode::NOT_FOUND));
}

TEST_F(SatelliteTest, ExpiredCreationsCannotBeCommitted) {
  auto& sat = net_->satellite();
  const NodeID uplink = net_->UplinkIdentity().ID;
  ::metainfo::SegmentWriteRequest create;
  create.set_bucket("x");
  *create.mutable_redundancy() = Scheme(1, 1, 1, 1);
  create.set_max_encrypted_segment_size(100);
  // Limits issued now expired one second ago. Creation still succeeds, because the expiration is
  // judged at commit time; SetUp restores the hour for the next test.
  sat.SetOrderExpiration(std::chrono::milliseconds(-1000));
  auto made = sat.CreateSegment("key-one", uplink, create);
  ASSERT_OK(made);
  const auto& l = made->addressed_limits(0).limit();
  ::metainfo::SegmentCommitRequest commit;
  commit.set_bucket("x");
  commit.set_path("o");
  commit.set_segment(-1);
  auto* p = commit.mutable_pointer();
  p->set_type(::pointerdb::Pointer::REMOTE);
  p->set_segment_size(10);
  *p->mutable_remote()->mutable_redundancy() = create.redundancy();
  p->mutable_remote()->set_root_piece_id(made->root_piece_id());
  // The piece number stays at its default of 0, which matches limit 0, the only one this scheme
  // yields.
  auto* rp = p->mutable_remote()->add_remote_pieces();
  rp->set_node_id(l.storage_node_id());
  ::orders::PieceHash h;
  h.set_piece_id(l.piece_id());
  h.set_hash(std::string(32, 'h'));
  *rp->mutable_hash() = *signing::SignPieceHash(
      SignerOf(net_->NodeByID(*pb::ToNodeID(l.storage_node_id()))->Identity()), h);
  // Key, uplink, size, piece number and node signature all fit the creation, which leaves the
  // expired limits as the reason for the refusal.
  auto r = sat.CommitSegment("key-one", uplink, commit);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), int(StatusCode::INVALID_ARGUMENT));
}

TEST_F(SatelliteTest, ListSegmentsBoundsAndPrefixes) {
  // Other tests commit buckets under key-one. The bucket listings below expect exactly "photos"
  // and "videos", so this test needs a key whose namespace it has to itself.
  const std::string k = "key-two";
  CommitInline("photos", "", k);  // the bucket record
  CommitInline("videos", "", k);
  for (auto p : {"a", "b/c", "b/d", "b/e/f", "e/f/g", "h"}) CommitInline("photos", p, k);
  CommitInline("videos", "z", k);
  // A segment that is not the last one never shows.
  ::metainfo::SegmentCommitRequest s0;
  s0.set_bucket("photos");
  s0.set_path("a0");
  s0.set_segment(0);
  ASSERT_TRUE(meta_->CommitSegment(Context::Background(), s0, key(k)));

  struct Case {
    // The two bounds are exclusive: after "a" and before "h" leave out both names. The prefix is
    // given without a trailing slash, and the wanted paths are relative to it, so prefix "b" turns
    // "b/c" into "c".
    std::string name, bucket, prefix, after, before;
    bool recursive;
    // A limit of 0 returns everything in these cases.
    int limit;
    std::vector<std::string> want;  // prefixes end with "/"
    // True only when items within the bounds are left over. Four items with a limit of 4 give
    // false, and so do three with a limit of 3 when the end bound cuts off the fourth.
    bool more;
  };
  // Without recursion, paths sharing their next component collapse into one entry: "b/c", "b/d"
  // and "b/e/f" become "b/". Starting after "b/c" skips that entry too, although "b/d" sorts
  // later, because "b/" as a whole lies before the bound. An empty bucket name lists the buckets
  // instead.
  std::vector<Case> cases = {
      {"top level", "photos", "", "", "", false, 0, {"a", "b/", "e/", "h"}, false},
      {"recursive",
       "photos",
       "",
       "",
       "",
       true,
       0,
       {"a", "b/c", "b/d", "b/e/f", "e/f/g", "h"},
       false},
      {"prefix", "photos", "b", "", "", false, 0, {"c", "d", "e/"}, false},
      {"prefix recursive", "photos", "b", "", "", true, 0, {"c", "d", "e/f"}, false},
      {"nested prefix", "photos", "e/f", "", "", false, 0, {"g"}, false},
      {"start after", "photos", "", "b/", "", false, 0, {"e/", "h"}, false},
      {"start after inside a prefix", "photos", "", "b/c", "", false, 0, {"e/", "h"}, false},
      {"end before", "photos", "", "", "e/", false, 0, {"a", "b/"}, false},
      {"both bounds", "photos", "", "a", "h", true, 0, {"b/c", "b/d", "b/e/f", "e/f/g"}, false},
      {"limit", "photos", "", "", "", false, 2, {"a", "b/"}, true},
      {"limit exactly", "photos", "", "", "", false, 4, {"a", "b/", "e/", "h"}, false},
      {"limit with bound", "photos", "", "", "h", false, 3, {"a", "b/", "e/"}, false},
      {"buckets", "", "", "", "", false, 0, {"photos", "videos"}, false},
      {"buckets after", "", "", "photos", "", false, 0, {"videos"}, false},
      {"buckets limit", "", "", "", "", false, 1, {"photos"}, true},
      {"other bucket", "videos", "", "", "", false, 0, {"z"}, false},
      {"unknown bucket", "music", "", "", "", false, 0, {}, false},
      {"unknown prefix", "photos", "x", "", "", false, 0, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::metainfo::ListSegmentsRequest req;
    req.set_bucket(c.bucket);
    req.set_prefix(c.prefix);
    req.set_start_after(c.after);
    req.set_end_before(c.before);
    req.set_recursive(c.recursive);
    req.set_limit(c.limit);
    req.set_meta_flags(0xffffffff);
    auto r = meta_->ListSegments(Context::Background(), req, key(k));
    // Unknown buckets and prefixes must succeed with an empty list; they are not errors.
    ASSERT_OK(r);
    std::vector<std::string> got;
    for (const auto& item : r->items()) {
      got.push_back(item.path());
      EXPECT_EQ(item.is_prefix(), item.path().back() == '/') << item.path();
      // A collapsed entry stands for several paths and so has no pointer of its own. Buckets do
      // have one, from the record committed with an empty path.
      EXPECT_EQ(item.has_pointer(), !item.is_prefix()) << item.path();
    }
    // Comparing vectors checks the order of the items as well as their names.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r->more(), c.more);
  }
}

}  // namespace
}  // namespace nyrda::testnet
