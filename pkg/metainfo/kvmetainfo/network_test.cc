// The catalogue and the stream adapters over the real stores and the
// in-process test network: real gRPC with mutual TLS, real order limits and
// pieces on disk.
#include "testing/testnet/network.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/metainfo/kvmetainfo/test_util_test.h"
#include "pkg/pb/ids.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/store.h"
#include "pkg/stream/download.h"
#include "pkg/stream/errors.h"
#include "pkg/stream/upload.h"
#include "pkg/transport/transport.h"
#include "testing/support/status_matchers.h"
#include "testing/support/strategy.h"
#include "testing/support/suite_scoped.h"
#include "testing/support/testnet_clients.h"
#include "uplink/datapath/datapath.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::kvmetainfo {
namespace {

// Small enough that about 100 KB of test data spans several segments.
constexpr int64_t kSegmentSize = 32 * 1024;
// The limit applies to the encrypted size of a segment, so 4096 plain bytes already exceed it.
constexpr int64_t kInlineSize = 4096;

// The same size and seed give the same bytes again, so a test can recompute the expected data
// instead of keeping it.
std::string RandomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// What the client library builds for one opened bucket.
struct OpenedBucket {
  // If opening fails partway, the pointers below stay null; a test that goes on to use them should
  // check db first.
  Bucket info;
  std::shared_ptr<segments::Store> segments;
  std::shared_ptr<streams::Store> streams;
  std::shared_ptr<DB> db;
};

// Fixture that shares one running network across the suite but builds a new key object and project
// for each test. Buckets live on the shared satellite and outlast the test that made them, which
// is why the tests delete what they create.
class CatalogueNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ten storage nodes match the total of ten shares in the project's default strategy below.
    net_.Start([] { return testsupport::TestnetClients::Start({.StorageNodes = 10}); });
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    ASSERT_TRUE(net_.Ready());
    key_ = std::make_shared<Key>();
    key_->Raw()[0] = std::byte{42};
    // The chain of bucket records: everything inline.
    datapath::Settings records;
    records.RS = {1, 1, 1, 1, 1};
    records.Encryption = {AESGCM, 1024};
    records.SegmentSize = 10 << 20;
    records.MaxInlineSize = 10 << 20;
    records.MaxEncryptedSegmentSize = 10 << 20;
    // No piece client is passed, so this path works only while records stay inline. The inline
    // limit equals the segment size, 10 MiB, which leaves a bucket record far below it.
    auto recordPath = datapath::Build(net_->Metainfo, nullptr, records, key_);
    ASSERT_TRUE(recordPath) << recordPath.error().error.Text();
    // These are the defaults for a bucket created without its own settings: 4 shares required, 6
    // for repair, 8 optimal and 10 in total, 1024 bytes each, with segments of 32 KiB.
    project_ = NewProject(buckets::NewStore(recordPath->Streams), 1024,
                          testsupport::Strategy(4, 6, 8, 10, 1024), kSegmentSize);
  }

  // Creates a bucket and opens it the way the client library does.
  OpenedBucket Create(const std::string& name, Cipher pathCipher) {
    // Only the path cipher is set; the remaining fields are left for the project to fill with its
    // defaults.
    Bucket info;
    info.PathCipher = pathCipher;
    auto created = project_->CreateBucket(ctx_, name, &info);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. The same holds for the other helpers that return a value.
    EXPECT_OK(created);
    return Open(name);
  }

  // Reads the stored record back and builds the data path from it, not from the constants above,
  // so a setting lost in the record would show up in later uploads and downloads.
  OpenedBucket Open(const std::string& name) {
    OpenedBucket b;
    auto info = project_->GetBucket(ctx_, name);
    EXPECT_OK(info);
    if (!info) return b;
    b.info = *info;
    const auto& rs = b.info.RedundancyScheme;
    datapath::Settings settings;
    // The share size comes last here, while RedundancyScheme lists it right after the algorithm.
    // Keep the two orders apart when adding fields.
    settings.RS = {rs.RequiredShares, rs.RepairShares, rs.OptimalShares, rs.TotalShares,
                   rs.ShareSize};
    settings.Encryption = b.info.EncryptionParameters.ToEncryptionScheme();
    settings.SegmentSize = b.info.SegmentsSize;
    settings.MaxInlineSize = kInlineSize;
    auto path =
        datapath::Build(net_->Metainfo, ec::NewClient(net_->Transport, 8 << 20), settings, key_);
    EXPECT_TRUE(path) << path.error().error.Text();
    if (!path) return b;
    b.segments = path->Segments;
    b.streams = path->Streams;
    // The catalogue gets the same stream and segment stores that the helpers and tests use
    // directly, so both see the same objects.
    b.db = New(net_->Metainfo, buckets::NewStore(b.streams), b.streams, b.segments, key_,
               settings.Encryption.BlockSize, path->Strategy, b.info.SegmentsSize);
    return b;
  }

  // Uploads data through the upload adapter, in writes of 7000 bytes.
  void Upload(const OpenedBucket& b, const std::string& path, const std::string& data) {
    ::nyrda::CreateObject create;
    create.ContentType = "application/octet-stream";
    create.Metadata = {{"size", std::to_string(data.size())}};
    auto obj = b.db->CreateObject(ctx_, b.info.Name, path, &create);
    ASSERT_OK(obj);
    auto stream = (*obj)->CreateStream(ctx_);
    ASSERT_TRUE(stream);
    auto up = stream::NewUpload(ctx_, *stream, b.streams);
    // 7000 does not divide the segment size, so writes cross segment seams: the fifth covers bytes
    // 28000 to 34999 and the seam lies at 32768. Empty data makes no write at all, and Close alone
    // has to create the object.
    for (size_t off = 0; off < data.size(); off += 7000) {
      auto n = up->Write(io::AsBytes(std::string_view(data).substr(off, 7000)));
      ASSERT_OK(n);
    }
    // The object exists only once Close succeeds; an upload dropped before this leaves nothing
    // behind.
    auto closed = up->Close();
    ASSERT_OK(closed);
  }

  // The object's bytes from position on, read through the download adapter.
  std::string ReadFrom(const OpenedBucket& b, const std::string& path, int64_t position) {
    auto s = b.db->GetObjectStream(ctx_, b.info.Name, path);
    EXPECT_OK(s);
    if (!s) return {};
    auto d = stream::NewDownload(ctx_, *s, b.streams);
    // Position 0 skips the seek, so reading from the start also covers a download that was never
    // positioned.
    if (position != 0) {
      auto pos = d->Seek(position, stream::SeekStart);
      EXPECT_OK(pos);
    }
    auto all = io::ReadAll(*d);
    EXPECT_OK(all);
    EXPECT_TRUE(d->Close());
    // A failed read returns an empty string, which could equal the data of an empty object; the
    // EXPECT_OK above is what marks the test as failed then.
    return all ? io::ToString(*all) : std::string();
  }

  static inline testsupport::SuiteScoped<testsupport::TestnetClients> net_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Key> key_;
  std::shared_ptr<Project> project_;
};

// Objects from empty to a few segments, under each path cipher: written
// through the upload adapter, described from the last segment, read back
// whole and from positions at segment seams, deleted with their bucket.
TEST_F(CatalogueNetwork, ObjectsRoundTripUnderEachPathCipher) {
  // The sizes sit on the edges: empty, one byte, the inline limit and one past it, exactly one
  // segment, and 98404 bytes, which is three segments and 100 bytes more.
  const int64_t sizes[] = {
      0, 1, kInlineSize, kInlineSize + 1, kSegmentSize, 3 * kSegmentSize + 100};
  const std::pair<Cipher, const char*> ciphers[] = {
      {Unencrypted, "plain"}, {AESGCM, "aesgcm"}, {SecretBox, "secretbox"}};
  for (const auto& [cipher, name] : ciphers) {
    SCOPED_TRACE(name);
    OpenedBucket b = Create(name, cipher);
    // Fatal here, because the rest of the loop dereferences db and Open may return without it.
    ASSERT_TRUE(b.db);
    EXPECT_EQ(b.info.PathCipher, cipher);
    EXPECT_EQ(b.info.EncryptionParameters, (EncryptionParameters{EncAESGCM, 1024}));
    EXPECT_EQ(b.info.RedundancyScheme, (RedundancyScheme{ReedSolomon, 1024, 4, 6, 8, 10}));
    EXPECT_EQ(b.info.SegmentsSize, kSegmentSize);

    for (int64_t size : sizes) {
      SCOPED_TRACE(size);
      const std::string path = fmt::format("dir/object-{}", size);
      const std::string data = RandomData(size_t(size), unsigned(size) + 7);
      Upload(b, path, data);

      auto obj = b.db->GetObject(ctx_, name, path);
      ASSERT_OK(obj);
      EXPECT_EQ(obj->Size, size);
      EXPECT_EQ(obj->ContentType, "application/octet-stream");
      EXPECT_EQ(obj->Metadata.at("size"), std::to_string(size));
      EXPECT_EQ(obj->FixedSegmentSize, kSegmentSize);
      // A whole number of segments is still followed by an empty last one: 32768 bytes count as 2
      // segments, 98404 as 4, and an empty object as 1.
      EXPECT_EQ(obj->SegmentCount, size / kSegmentSize + 1);
      EXPECT_EQ(static_cast<const EncryptionScheme&>(*obj), (EncryptionScheme{AESGCM, 1024}));
      EXPECT_FALSE(obj->Created.IsZero());
      EXPECT_EQ(obj->Created, obj->Modified);
      // A last segment that encrypts to at most the inline size stays
      // inline (the 4096 plain bytes of the third object do not).
      const bool inlined = size % kSegmentSize < kInlineSize - 1024;
      // An inline segment has no pieces, and its object reports -1 in each numeric field of the
      // scheme.
      const RedundancyScheme expected = inlined ? RedundancyScheme{ReedSolomon, -1, -1, -1, -1, -1}
                                                : RedundancyScheme{ReedSolomon, 1024, 4, 6, 8, 10};
      EXPECT_EQ(static_cast<const RedundancyScheme&>(*obj), expected);

      EXPECT_EQ(ReadFrom(b, path, 0), data);
      // Positions that do not fit the object are skipped: for an empty one, size - 1 is -1 and the
      // seams lie past the end, which leaves position 0. Reading from the very end must give
      // nothing, and substr accepts a position equal to the size.
      for (int64_t position : {int64_t{1}, kSegmentSize - 1, kSegmentSize, size - 1, size}) {
        if (position < 0 || position > size) continue;
        SCOPED_TRACE(position);
        EXPECT_EQ(ReadFrom(b, path, position), data.substr(size_t(position)));
      }
    }

    auto list =
        b.db->ListObjects(ctx_, name, {.Prefix = "dir/", .Recursive = true, .Direction = After});
    ASSERT_OK(list);
    // No limit is given, and all six objects are expected in one page.
    EXPECT_EQ(list->Items.size(), std::size(sizes));
    for (const Object& o : list->Items) {
      // Paths come back relative to the prefix. The size within the name ties each item to its
      // object, so the check does not depend on the order, which follows the encrypted names under
      // a path cipher.
      EXPECT_EQ(o.Path, fmt::format("object-{}", o.Size));
      EXPECT_EQ(o.ContentType, "application/octet-stream");
    }

    for (int64_t size : sizes) {
      ASSERT_TRUE(b.db->DeleteObject(ctx_, name, fmt::format("dir/object-{}", size)));
      auto gone = b.db->GetObject(ctx_, name, fmt::format("dir/object-{}", size));
      ASSERT_FALSE(gone);
      EXPECT_TRUE(gone.error().Has(ErrObjectNotFound)) << gone.error().Text();
    }
    ASSERT_TRUE(project_->DeleteBucket(ctx_, name));
    auto bucketGone = project_->GetBucket(ctx_, name);
    ASSERT_FALSE(bucketGone);
    EXPECT_TRUE(bucketGone.error().Has(ErrBucketNotFound));
  }
}

// A remote last segment reports the bucket's redundancy.
TEST_F(CatalogueNetwork, RemoteLastSegmentReportsItsRedundancy) {
  OpenedBucket b = Create("remote-last", AESGCM);
  // The last segment holds 4106 bytes, above the inline limit even before encryption, so it has to
  // go to the storage nodes.
  const std::string data = RandomData(size_t(kSegmentSize + kInlineSize + 10), 3);
  Upload(b, "big", data);
  auto obj = b.db->GetObject(ctx_, "remote-last", "big");
  ASSERT_OK(obj);
  EXPECT_EQ(static_cast<const RedundancyScheme&>(*obj),
            (RedundancyScheme{ReedSolomon, 1024, 4, 6, 8, 10}));
  // Starts five bytes into the second segment, so the read begins inside the remote last one.
  EXPECT_EQ(ReadFrom(b, "big", kSegmentSize + 5), data.substr(size_t(kSegmentSize + 5)));
  ASSERT_TRUE(b.db->DeleteObject(ctx_, "remote-last", "big"));
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "remote-last"));
}

// Every piece of a segment takes part in its download here (4 of 5, optimal
// 5), so a node that refuses is surely among them. The other pieces cover it:
// the object reads back whole through the download adapter, across the seams
// of its segments, and closes without error.
TEST_F(CatalogueNetwork, ARefusingNodeCoveredBySparePiecesFailsNoDownload) {
  Bucket info;
  info.PathCipher = Unencrypted;
  // Replaces the project's default scheme. With 4 of 5 pieces required there is exactly one spare,
  // so a single refusing node is the most a segment can bear.
  info.RedundancyScheme = RedundancyScheme{ReedSolomon, 1024, 4, 5, 5, 5};
  ASSERT_TRUE(project_->CreateBucket(ctx_, "spare", &info));
  OpenedBucket b = Open("spare");
  const std::string data = RandomData(size_t(3 * kSegmentSize + 5000), 8);
  Upload(b, "obj", data);
  // The object's plain name works as the satellite path because this bucket does not encrypt
  // paths. Under a cipher the path would have to be encrypted first.
  auto first = net_->Metainfo->SegmentInfo(ctx_, "spare", "obj", 0);
  ASSERT_OK(first);
  // All five pieces must be recorded, otherwise the first segment would have no spare to cover the
  // refusing node.
  ASSERT_EQ(first->remote().remote_pieces_size(), 5);
  auto node = pb::ToNodeID(first->remote().remote_pieces(1).node_id());
  ASSERT_TRUE(node);
  testnet::Faults refuse;
  refuse.RefuseDownloads = true;
  net_->Net->NodeByID(*node)->SetFaults(refuse);

  // Compared inside EXPECT_TRUE, so a mismatch does not print some 100 KB of binary data.
  EXPECT_TRUE(ReadFrom(b, "obj", 0) == data);
  // Starts ten bytes before the first seam, so the read has to join two segments while the node
  // still refuses.
  EXPECT_TRUE(ReadFrom(b, "obj", kSegmentSize - 10) == data.substr(size_t(kSegmentSize - 10)));
  // The faults sit on the shared network and would reach later tests. The checks since they were
  // set are not fatal, so a mismatch still gets here.
  net_->Net->ClearFaults();
  ASSERT_TRUE(b.db->DeleteObject(ctx_, "spare", "obj"));
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "spare"));
}

// The segments of a stored stream: remote ones name their pieces, the
// inline last one decrypts to the object's last bytes under the stream key.
TEST_F(CatalogueNetwork, SegmentsOfAStoredStream) {
  OpenedBucket b = Create("segments", AESGCM);
  // 65636 bytes make two full remote segments and a last one of 100 bytes, small enough to stay
  // inline.
  const std::string data = RandomData(size_t(2 * kSegmentSize + 100), 5);
  Upload(b, "three", data);
  auto stream = b.db->GetObjectStream(ctx_, "segments", "three");
  ASSERT_OK(stream);
  // Starts at index 0 with a limit of 0, which does not mean an empty page: all three segments
  // come back and More is false.
  auto page = (*stream)->Segments(ctx_, 0, 0);
  ASSERT_OK(page);
  EXPECT_FALSE(page->More);
  ASSERT_EQ(page->Segments.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const Segment& remote = page->Segments[size_t(i)];
    EXPECT_EQ(remote.Index, i);
    EXPECT_EQ(remote.Size, kSegmentSize);
    EXPECT_TRUE(remote.Inline.empty());
    EXPECT_NE(remote.PieceID, PieceID());
    // Eight pieces are optimal and ten the total, so the check sets a lower bound instead of an
    // exact number.
    EXPECT_GE(remote.Pieces.size(), 8u);
    EXPECT_FALSE(remote.EncryptedKey.empty());
  }
  const Segment& last = page->Segments[2];
  EXPECT_EQ(last.Size, 100);
  // The inline bytes are compared with the plain data: the page returns them already decrypted.
  EXPECT_EQ(io::AsString(last.Inline), std::string_view(data).substr(2 * kSegmentSize));
  EXPECT_TRUE(last.Pieces.empty());

  // Takes a byte position, not an index: 32769 lies in the second segment, index 1. The limit of 1
  // leaves the third one out, so More is true.
  auto at = (*stream)->SegmentsAt(ctx_, kSegmentSize + 1, 1);
  ASSERT_OK(at);
  ASSERT_EQ(at->Segments.size(), 1u);
  EXPECT_EQ(at->Segments[0].Index, 1);
  EXPECT_TRUE(at->More);
  ASSERT_TRUE(b.db->DeleteObject(ctx_, "segments", "three"));
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "segments"));
}

// One opened bucket serves several request threads at once.
TEST_F(CatalogueNetwork, ConcurrentRequestsOnOneBucket) {
  OpenedBucket b = Create("concurrent", SecretBox);
  constexpr int kThreads = 4;
  // Sized before the threads start, so that each writes to its own element and no lock is needed.
  std::vector<std::string> read(kThreads);
  {
    // The jthread destructors join at the end of this block. The results may be read only after
    // it, and the captured references stay valid until then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value, since the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        const std::string path = fmt::format("object-{}", t);
        Upload(b, path, RandomData(size_t(kSegmentSize + 10 * t), unsigned(t)));
        read[size_t(t)] = ReadFrom(b, path, 0);
        // Other uploads may still be under way, so only success is checked and not what the page
        // holds.
        auto list = b.db->ListObjects(ctx_, "concurrent", {.Recursive = true, .Direction = After});
        EXPECT_OK(list);
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    // The expected bytes are made again from the same size and seed the thread used. Both differ
    // per thread, so mixed-up objects would be noticed.
    EXPECT_EQ(read[size_t(t)], RandomData(size_t(kSegmentSize + 10 * t), unsigned(t)));
    ASSERT_TRUE(b.db->DeleteObject(ctx_, "concurrent", fmt::format("object-{}", t)));
  }
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "concurrent"));
}

// An upload that ends in Abort, or is dropped unclosed, leaves nothing: no
// object and none of the segments it had committed.
TEST_F(CatalogueNetwork, AbortedAndAbandonedUploadsLeaveNothing) {
  OpenedBucket b = Create("unfinished", SecretBox);
  // Both ways of ending run the same upload; they differ only in whether Abort is called before
  // the upload object goes away.
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted" : "dropped");
    const std::string path = abort ? "aborted" : "dropped";
    auto obj = b.db->CreateObject(ctx_, "unfinished", path, nullptr);
    ASSERT_TRUE(obj);
    auto stream = (*obj)->CreateStream(ctx_);
    ASSERT_TRUE(stream);
    {
      // The upload lives in its own block, so its destructor has run before the checks below. In
      // the dropped case that destructor is the only thing that ends the upload.
      auto up = stream::NewUpload(ctx_, *stream, b.streams);
      // Two whole segments and part of a third: the first two are
      // committed by the time the third is being read.
      const std::string data = RandomData(size_t(2 * kSegmentSize + 1000), 11);
      auto n = up->Write(io::AsBytes(data));
      ASSERT_OK(n);
      if (abort) {
        const errs::Error failure("the client went away");
        auto aborted = up->Abort(failure);
        // Abort returns the given failure as its own error, so a result without a value is the
        // expected outcome here.
        ASSERT_FALSE(aborted);
        EXPECT_TRUE(aborted.error().Is(failure)) << aborted.error().Text();
      }
    }
    auto gone = b.db->GetObject(ctx_, "unfinished", path);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Has(ErrObjectNotFound)) << gone.error().Text();
    // The segments are stored under the encrypted path, so it is derived again from the bucket
    // name, the object path and the key. The cipher must be the one the bucket was created with.
    auto encrypted = streams::EncryptAfterBucket("unfinished/" + path, SecretBox, *key_);
    ASSERT_TRUE(encrypted);
    // A missing object does not prove that its segments are gone, so each index the data could
    // have reached is looked up directly.
    for (int i = 0; i < 3; ++i) {
      auto seg = b.segments->Meta(ctx_, streams::getSegmentPath(*encrypted, i));
      ASSERT_FALSE(seg) << "segment " << i << " was left behind";
      EXPECT_TRUE(seg.error().Has(storage::ErrKeyNotFound)) << seg.error().Text();
    }
  }
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "unfinished"));
}

// Pages in the four directions, with and without a prefix, recursive and
// not, over a bucket whose paths are not encrypted (so that the satellite's
// order is the order of the names).
TEST_F(CatalogueNetwork, ListingDirections) {
  OpenedBucket b = Create("listing", Unencrypted);
  // Each object holds its own path as content, so no data has to be prepared.
  for (const char* path : {"a/1", "a/2", "a/b/3", "c", "d/4", "e"}) Upload(b, path, path);

  struct Row {
    const char* name;
    ListOptions options;
    std::vector<std::string> paths;
    bool more;
  };
  // Without recursion, a/1, a/2 and a/b/3 collapse into the one entry a/. Cursors and results are
  // relative to the prefix. In the row "before nothing" the limit of 3 yields the three lowest
  // names, not the three highest: the end marker only bounds the page from above, and it fills
  // from the start.
  const Row rows[] = {
      {"after nothing, top level",
       {.Direction = After, .Limit = 10},
       {"a/", "c", "d/", "e"},
       false},
      {"after nothing, recursive",
       {.Recursive = true, .Direction = After, .Limit = 10},
       {"a/1", "a/2", "a/b/3", "c", "d/4", "e"},
       false},
      {"after nothing, a page of two",
       {.Recursive = true, .Direction = After, .Limit = 2},
       {"a/1", "a/2"},
       true},
      {"after a/2",
       {.Cursor = "a/2", .Recursive = true, .Direction = After, .Limit = 2},
       {"a/b/3", "c"},
       true},
      {"forward from c",
       {.Cursor = "c", .Recursive = true, .Direction = Forward, .Limit = 2},
       {"c", "d/4"},
       true},
      {"forward from nothing", {.Direction = Forward, .Limit = 10}, {"a/", "c", "d/", "e"}, false},
      {"backward to c",
       {.Cursor = "c", .Recursive = true, .Direction = Backward, .Limit = 10},
       {"a/1", "a/2", "a/b/3", "c"},
       false},
      {"before c",
       {.Cursor = "c", .Recursive = true, .Direction = Before, .Limit = 10},
       {"a/1", "a/2", "a/b/3"},
       false},
      {"before nothing",
       {.Recursive = true, .Direction = Before, .Limit = 3},
       {"a/1", "a/2", "a/b/3"},
       true},
      {"backward from nothing, top level",
       {.Direction = Backward, .Limit = 10},
       {"a/", "c", "d/", "e"},
       false},
      {"prefix a/, top level",
       {.Prefix = "a/", .Direction = After, .Limit = 10},
       {"1", "2", "b/"},
       false},
      {"prefix a/, recursive",
       {.Prefix = "a/", .Recursive = true, .Direction = After, .Limit = 10},
       {"1", "2", "b/3"},
       false},
      {"prefix a/, after 1",
       {.Prefix = "a/", .Cursor = "1", .Recursive = true, .Direction = After},
       {"2", "b/3"},
       false},
      {"prefix a/, before 2",
       {.Prefix = "a/", .Cursor = "2", .Direction = Before, .Limit = 10},
       {"1"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto list = b.db->ListObjects(ctx_, "listing", row.options);
    ASSERT_OK(list);
    std::vector<std::string> paths;
    for (const Object& o : list->Items) {
      paths.push_back(o.Path);
      EXPECT_EQ(o.IsPrefix, o.Path.back() == '/');
      // A collapsed prefix is not an object, so its bucket is left unchecked.
      if (!o.IsPrefix) {
        EXPECT_EQ(o.Bucket.Name, "listing");
      }
    }
    EXPECT_EQ(paths, row.paths);
    EXPECT_EQ(list->More, row.more);
    EXPECT_EQ(list->Prefix, row.options.Prefix);
  }

  // Page by page to the end.
  ListOptions page{.Recursive = true, .Direction = After, .Limit = 4};
  std::vector<std::string> all;
  // With a limit of 4 the six names take two pages, a/1 to c and then d/4 and e. A name lost or
  // repeated where the pages meet would break the comparison after the loop.
  for (;;) {
    auto list = b.db->ListObjects(ctx_, "listing", page);
    ASSERT_OK(list);
    for (const Object& o : list->Items) all.push_back(o.Path);
    if (!list->More) break;
    page = page.NextPage(*list);
    // Set again for each page; without recursion the names below a/ and d/ would collapse into
    // prefixes.
    page.Recursive = true;
  }
  EXPECT_EQ(all, (std::vector<std::string>{"a/1", "a/2", "a/b/3", "c", "d/4", "e"}));

  for (const char* path : {"a/1", "a/2", "a/b/3", "c", "d/4", "e"}) {
    ASSERT_TRUE(b.db->DeleteObject(ctx_, "listing", path));
  }
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "listing"));
}

TEST_F(CatalogueNetwork, BucketsListedInFourDirections) {
  // Only the stored records matter here, so the opened buckets are dropped.
  for (const char* name : {"lb-a", "lb-b", "lb-c"}) Create(name, AESGCM);
  struct Row {
    BucketListOptions options;
    std::vector<std::string> names;
  };
  // After and Before leave the cursor's own bucket out, Forward and Backward include it.
  const Row rows[] = {
      {{.Cursor = "lb-a", .Direction = After, .Limit = 10}, {"lb-b", "lb-c"}},
      {{.Cursor = "lb-b", .Direction = Forward, .Limit = 10}, {"lb-b", "lb-c"}},
      {{.Cursor = "lb-b", .Direction = Backward, .Limit = 10}, {"lb-a", "lb-b"}},
      {{.Cursor = "lb-b", .Direction = Before, .Limit = 10}, {"lb-a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.options.Direction));
    auto list = project_->ListBuckets(ctx_, row.options);
    ASSERT_OK(list);
    std::vector<std::string> names;
    for (const Bucket& bucket : list->Items) {
      // The satellite is shared, so the page may hold buckets from other tests. Only names that
      // begin with lb- are compared.
      if (bucket.Name.rfind("lb-", 0) == 0) names.push_back(bucket.Name);
      EXPECT_FALSE(bucket.Created.IsZero());
    }
    EXPECT_EQ(names, row.names);
  }
  for (const char* name : {"lb-a", "lb-b", "lb-c"}) ASSERT_TRUE(project_->DeleteBucket(ctx_, name));
}

// A satellite that lists every pointer without its metadata: the bucket
// listing (and with it the gateway's start-up check) and the object listing
// still answer, each item with its name, its creation time and the starting
// values; reading an object still gives its real size.
TEST_F(CatalogueNetwork, ListingsWithoutMetadata) {
  OpenedBucket b = Create("bare", AESGCM);
  Upload(b, "dir/one", "one");
  Upload(b, "two", RandomData(kSegmentSize + 5, 2));
  // Switched on after the uploads, so the objects are stored as usual and only the listings lack
  // metadata.
  net_->Net->satellite().ListWithoutMetadata(true);
  // Undoes the switch in a destructor, because a failed ASSERT returns from the test early and the
  // shared satellite would otherwise stay changed for the tests that follow.
  struct Restore {
    ~Restore() { net_->Net->satellite().ListWithoutMetadata(false); }
  } restore;

  auto buckets = project_->ListBuckets(ctx_, {.Direction = After, .Limit = 100});
  ASSERT_OK(buckets);
  // Without this flag the test would pass even if the bucket were missing from the page.
  bool seen = false;
  for (const Bucket& bucket : buckets->Items) {
    EXPECT_FALSE(bucket.Created.IsZero()) << bucket.Name;
    if (bucket.Name != "bare") continue;
    seen = true;
    EXPECT_EQ(bucket.PathCipher, AESGCM);
    // The bucket was created with segments of 32 KiB; the 0 shows that the listing had no record
    // to take the size from.
    EXPECT_EQ(bucket.SegmentsSize, 0);
  }
  EXPECT_TRUE(seen);

  for (bool recursive : {false, true}) {
    auto objects =
        b.db->ListObjects(ctx_, "bare", {.Recursive = recursive, .Direction = After, .Limit = 10});
    ASSERT_OK(objects);
    std::vector<std::string> paths;
    for (const Object& o : objects->Items) {
      paths.push_back(o.Path);
      EXPECT_EQ(o.Stream::Size, 0) << o.Path;
      EXPECT_TRUE(o.Metadata.empty()) << o.Path;
    }
    std::sort(paths.begin(), paths.end());  // listed in the order of the encrypted names
    const std::vector<std::string> want = recursive ? std::vector<std::string>{"dir/one", "two"}
                                                    : std::vector<std::string>{"dir/", "two"};
    EXPECT_EQ(paths, want);
  }

  // The switch is still on here. Reading one object fetches its own record instead of relying on
  // the listing, so the full 32773 bytes are reported.
  auto two = b.db->GetObject(ctx_, "bare", "two");
  ASSERT_OK(two);
  EXPECT_EQ(two->Stream::Size, kSegmentSize + 5);
  for (const char* path : {"dir/one", "two"}) ASSERT_TRUE(b.db->DeleteObject(ctx_, "bare", path));
  ASSERT_TRUE(project_->DeleteBucket(ctx_, "bare"));
}

}  // namespace
}  // namespace nyrda::kvmetainfo
