/*
 * Runs real networks and talks to them over gRPC the way an uplink does. The first tests cover
 * startup and the full life of one segment: create, upload, commit, download, delete. The later
 * ones share three helpers: StoreSegment uploads and commits a segment and returns its pieces by
 * node ID, DownloadLimits asks the satellite for limits, and ExpectPiecesReadBack fetches the
 * pieces with them. Between storing and reading, these tests restart the whole network, some nodes
 * or the satellite. The last test needs no network and covers identity files alone.
 */
#include "testing/testnet/network.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/piecestore_client.h"
#include "testing/support/status_matchers.h"
#include "testing/support/temp_dir.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/network_files.h"
#include "testing/testnet/test_util.h"

namespace nyrda::testnet {
namespace {

TEST(Network, StartsSatelliteAndNodesOnLoopback) {
  auto net = Network::Start({.StorageNodes = 3});
  ASSERT_OK(net);
  auto& n = **net;
  EXPECT_EQ(n.NodeCount(), 3u);
  EXPECT_EQ(n.SatelliteAddress().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(n.APIKey().empty());
  // Sets drop duplicates, so a size of 4 (one satellite and three nodes) proves that all addresses
  // and all IDs differ.
  std::set<std::string> addrs{n.SatelliteAddress()};
  std::set<NodeID> ids{n.satellite().ID()};
  for (size_t i = 0; i < n.NodeCount(); i++) {
    addrs.insert(n.Node(i).Address());
    ids.insert(n.Node(i).ID());
    EXPECT_EQ(n.NodeByID(n.Node(i).ID()), &n.Node(i));
  }
  EXPECT_EQ(addrs.size(), 4u);
  EXPECT_EQ(ids.size(), 4u);
  // A copy, so the path can still be compared after Close; a temporary directory must exist before
  // it and be gone after it.
  std::string dir = n.Directory();
  EXPECT_TRUE(std::filesystem::exists(dir));
  n.Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Network, SegmentRoundTripThroughTheProtocol) {
  auto net = Network::Start({.StorageNodes = 4});
  ASSERT_OK(net);
  auto& n = **net;
  auto meta = pb::NewMetainfoClient(n.DialSatellite());

  ::metainfo::SegmentWriteRequest create;
  create.set_bucket("bucket");
  create.set_segment(-1);
  // Any 2 of the 4 pieces are enough by these numbers. The network has exactly 4 nodes, so each of
  // them is needed to place a segment of 4 pieces on separate nodes.
  auto* rs = create.mutable_redundancy();
  rs->set_min_req(2);
  rs->set_repair_threshold(3);
  rs->set_success_threshold(4);
  rs->set_total(4);
  rs->set_erasure_share_size(1024);
  create.set_max_encrypted_segment_size(8192);
  auto created = meta->CreateSegment(Context::Background(), create, n.APIKeyCallOptions());
  ASSERT_OK(created);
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
  // Uploads one piece per limit and collects for the commit what each node returned. The loop
  // index serves as piece number, so piece i goes to the node named in limit i.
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
    // Each piece is filled with its own letter ("a" for piece 0, "b" for piece 1), so a mix-up
    // between nodes shows in the data. The size is three shares of 1024 bytes; two pieces hold
    // 6144 bytes, enough for the segment's 5000.
    pieces.push_back(std::string(3072, char('a' + i)));
    auto up = testutil::UploadPiece(*client, signer, al.limit(), pieces.back());
    ASSERT_OK(up);
    ASSERT_TRUE(up->has_done());
    // The node's signed answer and the satellite's original limit both go into the commit, next to
    // the piece number and node ID.
    auto* rp = ptr->mutable_remote()->add_remote_pieces();
    rp->set_piece_num(i);
    rp->set_node_id(al.limit().storage_node_id());
    *rp->mutable_hash() = up->done();
    *commit.add_original_limits() = al.limit();
  }
  auto committed = meta->CommitSegment(Context::Background(), commit, n.APIKeyCallOptions());
  ASSERT_OK(committed);
  EXPECT_TRUE(committed->pointer().has_creation_date());

  ::metainfo::SegmentDownloadRequest dl;
  dl.set_bucket("bucket");
  dl.set_path("object");
  dl.set_segment(-1);
  auto limits = meta->DownloadSegment(Context::Background(), dl, n.APIKeyCallOptions());
  ASSERT_OK(limits);
  ASSERT_EQ(limits->addressed_limits_size(), 4);
  // Compares by position, so this also expects the download limits in the order of the piece
  // numbers used for the upload.
  for (int i = 0; i < 4; i++) {
    const auto& al = limits->addressed_limits(i);
    EXPECT_EQ(al.limit().action(), ::orders::GET);
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    auto ch = n.DialNode(*n.NodeByID(*id));
    auto client = pb::NewPiecestoreClient(*ch);
    // Reads bytes 100 to 2099 of the 3072, which shows that both the offset and the length are
    // respected.
    auto got = testutil::DownloadPiece(*client, signer, al.limit(), 100, 2000);
    EXPECT_FALSE(got.Err) << got.Err->Text();
    EXPECT_EQ(got.Data, pieces[size_t(i)].substr(100, 2000));
  }

  ::metainfo::SegmentDeleteRequest del;
  del.set_bucket("bucket");
  del.set_path("object");
  del.set_segment(-1);
  auto dels = meta->DeleteSegment(Context::Background(), del, n.APIKeyCallOptions());
  ASSERT_OK(dels);
  ASSERT_EQ(dels->addressed_limits_size(), 4);
  // Each node held a single piece of this segment, so one delete must leave it with none and a
  // delete count of 1.
  for (const auto& al : dels->addressed_limits()) {
    EXPECT_EQ(al.limit().action(), ::orders::DELETE);
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    StorageNode* node = n.NodeByID(*id);
    auto client = pb::NewPiecestoreClient(*n.DialNode(*node));
    ::piecestore::PieceDeleteRequest req;
    *req.mutable_limit() = al.limit();
    auto ok = client->Delete(Context::Background(), req);
    EXPECT_OK(ok);
    EXPECT_EQ(node->PieceCount(), 0u);
    EXPECT_EQ(node->Stats().Deletes, 1);
  }
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("bucket");
  info.set_path("object");
  info.set_segment(-1);
  // After the delete limits have been handed out, the satellite must no longer know the segment,
  // and the gRPC status must reach the caller as the error's code.
  auto gone = meta->SegmentInfo(Context::Background(), info, n.APIKeyCallOptions());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), int(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace nyrda::testnet

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;

// Used both as the number of pieces and as the number of nodes in the tests below, so each node
// holds one piece and stopping a node takes away exactly one.
constexpr int kPieces = 4;

// Stores one remote segment "bucket"/"object" of kPieces pieces (2 needed)
// and gives the piece data by node ID.
std::map<NodeID, std::string> StoreSegment(Network& n) {
  // Filled only after a successful upload. On a failure the helper returns early with what it has,
  // and the callers notice by comparing the size with kPieces.
  std::map<NodeID, std::string> out;
  auto meta = pb::NewMetainfoClient(n.DialSatellite());
  ::metainfo::SegmentWriteRequest create;
  create.set_bucket("bucket");
  create.set_segment(-1);
  auto* rs = create.mutable_redundancy();
  rs->set_min_req(2);
  rs->set_repair_threshold(3);
  rs->set_success_threshold(kPieces);
  rs->set_total(kPieces);
  rs->set_erasure_share_size(1024);
  create.set_max_encrypted_segment_size(8192);
  auto created = meta->CreateSegment(Context::Background(), create, n.APIKeyCallOptions());
  // EXPECT with a return stands in for ASSERT, which GoogleTest allows only in functions returning
  // void.
  EXPECT_OK(created);
  if (!created) return out;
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
  for (int i = 0; i < created->addressed_limits_size(); i++) {
    const auto& al = created->addressed_limits(i);
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    auto client = pb::NewPiecestoreClient(*n.DialNode(*n.NodeByID(*id)));
    std::string piece(3072, char('a' + i));
    auto up = testutil::UploadPiece(*client, signer, al.limit(), piece);
    EXPECT_OK(up);
    if (!up) return out;
    auto* rp = ptr->mutable_remote()->add_remote_pieces();
    rp->set_piece_num(i);
    rp->set_node_id(al.limit().storage_node_id());
    *rp->mutable_hash() = up->done();
    // Keyed by node and not by piece number, so that a reader can look up the expected data when
    // only some nodes are offered. Two pieces on one node would collapse into one entry and fail
    // the callers' size check.
    out[*id] = piece;
  }
  auto committed = meta->CommitSegment(Context::Background(), commit, n.APIKeyCallOptions());
  EXPECT_OK(committed);
  return out;
}

// Gives the result back unchecked, since one test wants the call to fail. Each call opens its own
// channel, so none is left over from before a restart.
Result<::metainfo::SegmentDownloadResponse> DownloadLimits(Network& n) {
  auto meta = pb::NewMetainfoClient(n.DialSatellite());
  ::metainfo::SegmentDownloadRequest dl;
  dl.set_bucket("bucket");
  dl.set_path("object");
  dl.set_segment(-1);
  return meta->DownloadSegment(Context::Background(), dl, n.APIKeyCallOptions());
}

// Every limit handed out reads back the piece stored on its node.
void ExpectPiecesReadBack(Network& n, const ::metainfo::SegmentDownloadResponse& limits,
                          const std::map<NodeID, std::string>& pieces) {
  // The ASSERTs below leave only this helper and not the calling test. Limits may cover fewer
  // nodes than pieces does, but a limit for a node outside pieces is a failure.
  auto signer = SignerOf(n.UplinkIdentity());
  for (const auto& al : limits.addressed_limits()) {
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    ASSERT_TRUE(id);
    ASSERT_TRUE(pieces.count(*id));
    auto client = pb::NewPiecestoreClient(*n.DialNode(*n.NodeByID(*id)));
    auto got = testutil::DownloadPiece(*client, signer, al.limit(), 0, 3072);
    EXPECT_FALSE(got.Err) << got.Err->Text();
    EXPECT_EQ(got.Data, pieces.at(*id));
  }
}

TEST(Network, KeptDirectoryServesItsSegmentsAfterARestart) {
  testsupport::TempDir root("testnet-kept-");
  const std::string dir = root.Join("data");
  NodeID satID;
  std::vector<NodeID> nodeIDs;
  std::string apiKey;
  std::map<NodeID, std::string> pieces;
  {
    // The inner block ends the first network: its destructor closes all servers before the second
    // one starts on the same directory. What is compared later is copied out of it first.
    auto net = Network::Start({.StorageNodes = kPieces, .Directory = dir});
    ASSERT_OK(net);
    satID = (*net)->satellite().ID();
    apiKey = (*net)->APIKey();
    for (size_t i = 0; i < (*net)->NodeCount(); i++) nodeIDs.push_back((*net)->Node(i).ID());
    pieces = StoreSegment(**net);
    ASSERT_EQ(pieces.size(), size_t(kPieces));
  }
  EXPECT_TRUE(fs::exists(dir)) << "a given directory is kept";
  // One sample of each kind of private file; node000 is the directory of node 0. The mask 0777
  // leaves the permission bits, which must be read and write for the owner alone.
  for (const char* f : {"/api-key", "/satellite/identity", "/node000/identity"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // No ports are given, so addresses may differ from the first run; only the identities, the key
  // and the data have to match.
  auto net = Network::Start({.StorageNodes = kPieces, .Directory = dir});
  ASSERT_OK(net);
  EXPECT_EQ((*net)->satellite().ID(), satID);
  EXPECT_EQ((*net)->APIKey(), apiKey);
  // Compares index by index, since each node takes its identity from the directory with its
  // number.
  for (size_t i = 0; i < nodeIDs.size(); i++) EXPECT_EQ((*net)->Node(i).ID(), nodeIDs[i]);
  auto limits = DownloadLimits(**net);
  ASSERT_OK(limits);
  EXPECT_EQ(limits->addressed_limits_size(), kPieces);
  ExpectPiecesReadBack(**net, *limits, pieces);
  (*net)->Close();
}

TEST(Network, DownloadLimitsOnlyForNodesOnline) {
  auto net = Network::Start({.StorageNodes = kPieces});
  ASSERT_OK(net);
  auto& n = **net;
  auto pieces = StoreSegment(n);
  ASSERT_EQ(pieces.size(), size_t(kPieces));
  // Stopping two of four nodes leaves two, which is just the minimum this segment needs for a
  // download.
  ASSERT_TRUE(n.StopNode(0));
  ASSERT_TRUE(n.StopNode(2));
  EXPECT_FALSE(n.NodeRunning(0));
  auto limits = DownloadLimits(n);
  ASSERT_OK(limits);
  ASSERT_EQ(limits->addressed_limits_size(), kPieces - 2);
  for (const auto& al : limits->addressed_limits()) {
    auto id = pb::ToNodeID(al.limit().storage_node_id());
    // A stopped node still answers ID(), as its object stays in the network until it is started
    // again.
    EXPECT_NE(*id, n.Node(0).ID());
    EXPECT_NE(*id, n.Node(2).ID());
  }
  // The limits must also be usable, so the remaining nodes are read and not just counted.
  ExpectPiecesReadBack(n, *limits, pieces);

  // Back on the same address with its pieces.
  ASSERT_TRUE(n.StartNode(0));
  ASSERT_TRUE(n.StartNode(2));
  // New limits are requested, because the earlier answer covers only the two nodes that stayed up.
  limits = DownloadLimits(n);
  ASSERT_OK(limits);
  EXPECT_EQ(limits->addressed_limits_size(), kPieces);
  ExpectPiecesReadBack(n, *limits, pieces);
}

TEST(Network, SatelliteStopsAndComesBackOnItsAddress) {
  auto net = Network::Start({.StorageNodes = kPieces});
  ASSERT_OK(net);
  auto& n = **net;
  auto pieces = StoreSegment(n);
  // A copy is needed: SatelliteAddress returns a reference into the satellite object, and
  // StartSatellite replaces that object.
  const std::string addr = n.SatelliteAddress();
  ASSERT_TRUE(n.StopSatellite());
  EXPECT_FALSE(n.SatelliteRunning());
  // Dialling still works while the satellite is down, because channels connect lazily; it is the
  // call that fails, with UNAVAILABLE.
  auto down = DownloadLimits(n);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Code(), int(grpc::StatusCode::UNAVAILABLE));
  ASSERT_TRUE(n.StartSatellite());
  EXPECT_EQ(n.SatelliteAddress(), addr);
  // The segment was committed before the stop, so finding it again shows that the satellite's
  // pointers outlive the satellite object.
  auto limits = DownloadLimits(n);
  ASSERT_OK(limits);
  EXPECT_EQ(limits->addressed_limits_size(), kPieces);
  ExpectPiecesReadBack(n, *limits, pieces);
}

TEST(NetworkFiles, DamagedIdentityFileIsRefused) {
  testsupport::TempDir root("testnet-ident-");
  auto ident = NewTestIdentity();
  ASSERT_TRUE(ident);
  const std::string path = root.Join("identity");
  ASSERT_TRUE(SaveIdentity(path, *ident));
  // An intact file must load first; otherwise the refusals below would prove nothing.
  auto back = LoadIdentity(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->ID, ident->ID);
  EXPECT_TRUE(back->Key);
  // The empty file has neither key nor certificates, "zz" is not hexadecimal, and "00" decodes to
  // a single zero byte that is no valid private key. The last text has a key line and two more
  // lines, so it gets past the hexadecimal decoding and fails when the key is parsed.
  for (const std::string bad : {"", "key zz\n", "key 00\n00\n00\n"}) {
    ASSERT_TRUE(WritePrivateFile(path, bad));
    EXPECT_FALSE(LoadIdentity(path)) << bad;
  }
}

}  // namespace
}  // namespace nyrda::testnet
