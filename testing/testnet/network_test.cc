#include "testing/testnet/network.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/piecestore_client.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/test_util.h"

namespace nyrda::testnet {
namespace {

TEST(Network, StartsSatelliteAndNodesOnLoopback) {
  auto net = Network::Start({.StorageNodes = 3});
  ASSERT_TRUE(net) << net.error().Text();
  auto& n = **net;
  EXPECT_EQ(n.NodeCount(), 3u);
  EXPECT_EQ(n.SatelliteAddress().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(n.APIKey().empty());
  std::set<std::string> addrs{n.SatelliteAddress()};
  std::set<NodeID> ids{n.satellite().ID()};
  for (size_t i = 0; i < n.NodeCount(); i++) {
    addrs.insert(n.Node(i).Address());
    ids.insert(n.Node(i).ID());
    EXPECT_EQ(n.NodeByID(n.Node(i).ID()), &n.Node(i));
  }
  EXPECT_EQ(addrs.size(), 4u);
  EXPECT_EQ(ids.size(), 4u);
  std::string dir = n.Directory();
  EXPECT_TRUE(std::filesystem::exists(dir));
  n.Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Network, SegmentRoundTripThroughTheProtocol) {
  auto net = Network::Start({.StorageNodes = 4});
  ASSERT_TRUE(net) << net.error().Text();
  auto& n = **net;
  auto meta = pb::NewMetainfoClient(n.DialSatellite());

  ::metainfo::SegmentWriteRequest create;
  create.set_bucket("bucket");
  create.set_segment(-1);
  auto* rs = create.mutable_redundancy();
  rs->set_min_req(2);
  rs->set_repair_threshold(3);
  rs->set_success_threshold(4);
  rs->set_total(4);
  rs->set_erasure_share_size(1024);
  create.set_max_encrypted_segment_size(8192);
  auto created = meta->CreateSegment(Context::Background(), create, n.APIKeyCallOptions());
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->addressed_limits_size(), 4);

  auto signer = SignerOf(n.UplinkIdentity());
  ::metainfo::SegmentCommitRequest commit;
  commit.set_bucket("bucket");
  commit.set_path("object");
  commit.set_segment(-1);
  auto* ptr = commit.mutable_pointer();
  ptr->set_type(::pointerdb::Pointer::REMOTE);
  ptr->set_segment_size(5000);
  *ptr->mutable_remote()->mutable_redundancy() = *rs;
  ptr->mutable_remote()->set_root_piece_id(created->root_piece_id());
  std::vector<std::string> pieces;
  for (int i = 0; i < 4; i++) {
    const auto& al = created->addressed_limits(i);
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    ASSERT_TRUE(id);
    StorageNode* node = n.NodeByID(*id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(al.storage_node_address().address(), node->Address());
    auto ch = n.DialNode(*node);
    ASSERT_TRUE(ch);
    auto client = pb::NewPiecestoreClient(*ch);
    pieces.push_back(std::string(3072, char('a' + i)));
    auto up = testutil::UploadPiece(*client, signer, al.limit(), pieces.back());
    ASSERT_TRUE(up) << up.error().Text();
    ASSERT_TRUE(up->has_done());
    auto* rp = ptr->mutable_remote()->add_remote_pieces();
    rp->set_piece_num(i);
    rp->set_node_id(al.limit().storage_node_id());
    *rp->mutable_hash() = up->done();
    *commit.add_original_limits() = al.limit();
  }
  auto committed = meta->CommitSegment(Context::Background(), commit, n.APIKeyCallOptions());
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_TRUE(committed->pointer().has_creation_date());

  ::metainfo::SegmentDownloadRequest dl;
  dl.set_bucket("bucket");
  dl.set_path("object");
  dl.set_segment(-1);
  auto limits = meta->DownloadSegment(Context::Background(), dl, n.APIKeyCallOptions());
  ASSERT_TRUE(limits) << limits.error().Text();
  ASSERT_EQ(limits->addressed_limits_size(), 4);
  for (int i = 0; i < 4; i++) {
    const auto& al = limits->addressed_limits(i);
    EXPECT_EQ(al.limit().action(), ::orders::GET);
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    auto ch = n.DialNode(*n.NodeByID(*id));
    auto client = pb::NewPiecestoreClient(*ch);
    auto got = testutil::DownloadPiece(*client, signer, al.limit(), 100, 2000);
    EXPECT_FALSE(got.Err) << got.Err->Text();
    EXPECT_EQ(got.Data, pieces[size_t(i)].substr(100, 2000));
  }

  ::metainfo::SegmentDeleteRequest del;
  del.set_bucket("bucket");
  del.set_path("object");
  del.set_segment(-1);
  auto dels = meta->DeleteSegment(Context::Background(), del, n.APIKeyCallOptions());
  ASSERT_TRUE(dels) << dels.error().Text();
  ASSERT_EQ(dels->addressed_limits_size(), 4);
  for (const auto& al : dels->addressed_limits()) {
    EXPECT_EQ(al.limit().action(), ::orders::DELETE);
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    StorageNode* node = n.NodeByID(*id);
    auto client = pb::NewPiecestoreClient(*n.DialNode(*node));
    ::piecestore::PieceDeleteRequest req;
    *req.mutable_limit() = al.limit();
    auto ok = client->Delete(Context::Background(), req);
    EXPECT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(node->PieceCount(), 0u);
    EXPECT_EQ(node->Stats().Deletes, 1);
  }
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("bucket");
  info.set_path("object");
  info.set_segment(-1);
  auto gone = meta->SegmentInfo(Context::Background(), info, n.APIKeyCallOptions());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), int(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace nyrda::testnet
