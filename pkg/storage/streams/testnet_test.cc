// The stream, object and bucket stores end to end: the real segment store,
// satellite client and segment client against an in-process test network
// (gRPC with mutual TLS, order limits, pieces on disk).
#include <algorithm>

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"
#include "pkg/nyrda/errors.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/objects/store.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/store.h"
#include "pkg/storage/streams/test_util.h"
#include "storage/storage.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/support/testnet_clients.h"
#include "uplink/datapath/datapath.h"

namespace nyrda::streams {
namespace {

using testutil::MismatchAt;
using testutil::PatternReader;

// 65536 bytes, which is 64 encryption blocks of kBlock. The range cases below are computed from
// these sizes.
constexpr int64_t kSegmentSize = 64 << 10;
constexpr int64_t kInline = 4096;
constexpr int kBlock = 1024;

// The network and the data path are started once for the suite, while the key and the context are
// made anew for each test. Stored objects therefore outlive the test that wrote them, and the
// tests keep apart by using different bucket names.
class StreamsOnTestnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_.Start([] { return testsupport::TestnetClients::Start({.StorageNodes = 10}); });
    // path_ is built from net_'s clients, so it is left unstarted when the network failed to
    // start. SetUp then fails each test before anything dereferences either of them.
    if (!net_.Ready()) return;
    path_.Start([]() -> Result<std::unique_ptr<datapath::DataPath>> {
      // 4/6/8/10 with 1 KiB shares; full segments encrypted with AES-GCM
      // bound what an upload may produce.
      datapath::Settings settings;
      settings.RS = {4, 6, 8, 10, 1024};
      settings.Encryption = {AESGCM, kBlock};
      settings.SegmentSize = kSegmentSize;
      settings.MaxInlineSize = kInline;
      // The tests take only the segment store from this data path and build their own stream
      // stores over it with key_.
      auto path = datapath::Build(net_->Metainfo, ec::NewClient(net_->Transport, 32 << 20),
                                  settings, std::make_shared<const Key>());
      if (!path) return Unexpected(path.error().error);
      return std::make_unique<datapath::DataPath>(std::move(*path));
    });
  }
  static void TearDownTestSuite() {
    // Stopped in the reverse order of starting, because path_ uses clients that net_ owns.
    path_.Stop();
    net_.Stop();
  }
  void SetUp() override {
    ASSERT_TRUE(net_.Ready());
    ASSERT_TRUE(path_.Ready());
  }

  // The cipher given here is the store's content cipher; the path cipher is passed separately with
  // each call.
  StorePtr Store(Cipher cipher) {
    auto s = NewStreamStore(path_->Segments, kSegmentSize, key_, kBlock, cipher);
    EXPECT_OK(s);
    return *s;
  }

  // The pointer type of a stored segment, as the satellite keeps it.
  ::pointerdb::Pointer::DataType PointerType(std::string_view path, Cipher pathCipher,
                                             int64_t index) {
    // The satellite knows segments by encrypted path, so the name must be encrypted with the same
    // key and path cipher as the upload. The bucket, up to the first slash, stays plain and is
    // passed on its own. An index of -1 asks for the last segment.
    auto enc = EncryptAfterBucket(path, pathCipher, *key_);
    EXPECT_TRUE(enc);
    const size_t slash = enc->find('/');
    auto p =
        net_->Metainfo->SegmentInfo(ctx_, enc->substr(0, slash), enc->substr(slash + 1), index);
    EXPECT_OK(p);
    // The fallback value only gives the function something to return; a failed lookup has already
    // been recorded by the line above.
    return p ? p->type() : ::pointerdb::Pointer::INLINE;
  }

  static inline testsupport::SuiteScoped<testsupport::TestnetClients> net_;
  static inline testsupport::SuiteScoped<datapath::DataPath> path_;  // over net_'s clients
  // Each test builds the key with the same contents, so the stores made within a test can read one
  // another's data.
  std::shared_ptr<const Key> key_ = [] {
    auto k = std::make_shared<Key>();
    k->Raw()[0] = std::byte(42);
    return k;
  }();
  Context ctx_ = Context::Background();
};

// The plain size whose last segment encrypts to exactly n bytes (n at least
// two blocks for the ciphers): the padded route adds the 4-byte trailer.
int64_t PlainForEncrypted(Cipher cipher, int64_t n) {
  // For n = 4096 this gives 4092 without encryption. With the other ciphers each 1024-byte block
  // carries 1008 plain bytes and 16 of overhead, so the result is 4 x 1008 - 4 = 4028. One plain
  // byte more, plus the trailer, makes 4033 and needs a fifth block, which passes the inline
  // limit.
  if (cipher == Unencrypted) return n - 4;
  return (n / kBlock) * (kBlock - 16) - 4;
}

TEST_F(StreamsOnTestnet, ObjectsOfEverySizeUnderEveryCipher) {
  // Each cipher serves for both the content and the path in its round.
  for (Cipher cipher : {Unencrypted, AESGCM, SecretBox}) {
    auto store = Store(cipher);
    const int64_t atInline = PlainForEncrypted(cipher, kInline);
    struct Case {
      const char* name;
      int64_t size;
    } cases[] = {
        {"empty", 0},
        {"one", 1},
        {"inline-limit", atInline},
        {"inline-limit-plus-one", atInline + 1},
        {"one-segment", kSegmentSize},
        {"two-segments", 2 * kSegmentSize},
        {"segments-and-tail", 3 * kSegmentSize + 1000},
    };
    for (const auto& c : cases) {
      // The cipher number in the name keeps the rounds from overwriting one another's objects,
      // which the pointer checks after the loop look up again.
      const std::string path = std::string("stream-e2e/") + c.name + "-" + std::to_string(cipher);
      SCOPED_TRACE(path);
      // The size doubles as the seed, so bodies of different sizes follow different patterns and a
      // mix-up between objects shows as a mismatch.
      PatternReader body(c.size, uint32_t(c.size));
      auto put = store->Put(ctx_, path, cipher, body, "meta", Time{});
      ASSERT_OK(put);
      EXPECT_EQ(put->Size, c.size);
      EXPECT_FALSE(put->Modified.IsZero());

      auto got = store->Get(ctx_, path, cipher);
      ASSERT_OK(got);
      ASSERT_EQ(got->Ranger->Size(), c.size);
      EXPECT_EQ(got->Meta.Data, "meta");
      auto r = got->Ranger->Range(ctx_, 0, c.size);
      ASSERT_OK(r);
      // -1 requires exactly c.size matching bytes followed by Eof, so a body that is too short or
      // too long fails as well. For the empty object an immediate Eof is the match.
      EXPECT_EQ(MismatchAt(**r, 0, c.size, uint32_t(c.size)), -1);
      EXPECT_TRUE((*r)->Close());
    }
    // The inline limit itself stays at the satellite, one byte more goes to
    // the nodes.
    EXPECT_EQ(
        PointerType(std::string("stream-e2e/inline-limit-") + std::to_string(cipher), cipher, -1),
        ::pointerdb::Pointer::INLINE);
    EXPECT_EQ(PointerType(std::string("stream-e2e/inline-limit-plus-one-") + std::to_string(cipher),
                          cipher, -1),
              ::pointerdb::Pointer::REMOTE);
  }
}

TEST_F(StreamsOnTestnet, RangesAcrossSegmentAndBlockBoundaries) {
  for (Cipher cipher : {Unencrypted, AESGCM, SecretBox}) {
    auto store = Store(cipher);
    // Three full segments and a last one of 5000 bytes, 201608 in all.
    const int64_t size = 3 * kSegmentSize + 5000;
    const std::string path = "stream-e2e/ranges-" + std::to_string(cipher);
    PatternReader body(size, 77);
    ASSERT_TRUE(store->Put(ctx_, path, cipher, body, "", Time{}));
    auto got = store->Get(ctx_, path, cipher);
    ASSERT_OK(got);
    // Offset and length pairs. The first reads 65526 to 65545, ten bytes on each side of the
    // boundary. The second takes the last byte of s0, all of s1 and the first byte of s2. The
    // third reads bytes 1007 and 1008, the last of one 1008-byte input block and the first of the
    // next. The fifth takes three bytes from s2 and seven from the last segment.
    const int64_t ranges[][2] = {
        {kSegmentSize - 10, 20},               // across s0 and s1
        {kSegmentSize - 1, kSegmentSize + 2},  // s0 to s2
        {1007, 2},                             // across an input block
        {2 * kSegmentSize + 1000, 40},         // inside s2
        {3 * kSegmentSize - 3, 10},            // into the last segment
        {size - 1, 1},                         // the last byte
        {5, size - 10},                        // nearly everything
    };
    for (const auto& [off, len] : ranges) {
      auto r = got->Ranger->Range(ctx_, off, len);
      ASSERT_OK(r);
      // The pattern is compared from the same offset, so a range of the right length that starts
      // at the wrong place is caught too.
      EXPECT_EQ(MismatchAt(**r, uint64_t(off), len, 77), -1) << off << "+" << len;
      EXPECT_TRUE((*r)->Close());
    }
  }
}

TEST_F(StreamsOnTestnet, DeleteListAndPutOver) {
  auto store = Store(AESGCM);
  for (const char* p : {"stream-list/a", "stream-list/dir/b", "stream-list/dir/c"}) {
    PatternReader body(2 * kSegmentSize + 7, 1);
    // The path is stored as the metadata as well, so a listed item can be traced to the object it
    // came from.
    ASSERT_TRUE(store->Put(ctx_, p, AESGCM, body, p, Time{}));
  }
  // Not recursive, so dir/b and dir/c fold into the single prefix "dir/" and three objects give
  // two items.
  auto top = store->List(ctx_, "stream-list/", "", "", AESGCM, false, 0, 0x8);
  ASSERT_OK(top);
  ASSERT_EQ(top->Items.size(), 2u);
  // Listed in the order of the encrypted names.
  auto items = top->Items;
  // Sorting by plain name gives the checks below fixed positions, whatever order the encryption
  // produced.
  std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x.Path < y.Path; });
  EXPECT_EQ(items[0].Path, "a");
  EXPECT_EQ(items[0].Meta.Size, 2 * kSegmentSize + 7);
  EXPECT_EQ(items[0].Meta.Data, "stream-list/a");
  EXPECT_EQ(items[1].Path, "dir/");
  EXPECT_TRUE(items[1].IsPrefix);
  // The start name is relative to the prefix and is itself excluded, so only c remains after b.
  auto deep = store->List(ctx_, "stream-list/dir", "b", "", AESGCM, true, 0, 0x8);
  ASSERT_OK(deep);
  ASSERT_EQ(deep->Items.size(), 1u);
  EXPECT_EQ(deep->Items[0].Path, "c");

  // Ten bytes fit in the last segment alone, so an s0 found afterwards could only belong to the
  // earlier, larger object.
  PatternReader smaller(10, 2);
  ASSERT_TRUE(store->Put(ctx_, "stream-list/a", AESGCM, smaller, "", Time{}));
  auto meta = store->Meta(ctx_, "stream-list/a", AESGCM);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Size, 10);
  // The earlier object's segments are gone at the satellite.
  auto enc = EncryptAfterBucket("stream-list/a", AESGCM, *key_);
  ASSERT_TRUE(enc);
  // The first 12 characters are the plain bucket and its slash, "stream-list/"; what follows is
  // the encrypted path.
  auto s0 = net_->Metainfo->SegmentInfo(ctx_, "stream-list", enc->substr(12), 0);
  ASSERT_FALSE(s0);
  // The error class matters here: a network or permission failure would also leave s0 without a
  // value, yet prove nothing about the deletion.
  EXPECT_TRUE(s0.error().Has(storage::ErrKeyNotFound));

  ASSERT_TRUE(store->Delete(ctx_, "stream-list/dir/b", AESGCM));
  auto gone = store->Get(ctx_, "stream-list/dir/b", AESGCM);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(storage::ErrKeyNotFound));
}

TEST_F(StreamsOnTestnet, BucketRecordsAndTheirObjects) {
  // With segments of 10 MiB the small bucket record fits in one segment, as the pointer check
  // below expects.
  auto records = NewStreamStore(path_->Segments, 10 << 20, key_, 1024, AESGCM);
  ASSERT_TRUE(records);
  auto bucketStore = buckets::NewStore(*records);
  buckets::Meta meta;
  meta.PathEncryptionType = AESGCM;
  meta.SegmentsSize = kSegmentSize;
  meta.EncryptionScheme = {AESGCM, kBlock};
  meta.RedundancyScheme = {ReedSolomon, 1024, 4, 6, 8, 10};
  auto put = bucketStore->Put(ctx_, "photos", meta);
  ASSERT_OK(put);
  // One inline segment under bucket photos, an empty path, index -1.
  auto pointer = net_->Metainfo->SegmentInfo(ctx_, "photos", "", -1);
  ASSERT_OK(pointer);
  EXPECT_EQ(pointer->type(), ::pointerdb::Pointer::INLINE);

  auto got = bucketStore->Get(ctx_, "photos");
  ASSERT_OK(got);
  // The creation time comes from the store, not from the caller, so it is copied from the result
  // of Put before the whole records are compared.
  meta.Created = put->Created;
  EXPECT_EQ(*got, meta);
  auto missing = bucketStore->Get(ctx_, "nonesuch");
  ASSERT_FALSE(missing);
  // One error carries three classes, so callers can test for a missing bucket, object or key at
  // whichever level they work.
  EXPECT_TRUE(missing.error().Has(ErrBucketNotFound));
  EXPECT_TRUE(missing.error().Has(ErrObjectNotFound));
  EXPECT_TRUE(missing.error().Has(storage::ErrKeyNotFound));

  // The bucket's objects go through the bucket's own stream store.
  auto objectStreams = NewStreamStore(path_->Segments, kSegmentSize, key_, kBlock, AESGCM);
  ASSERT_TRUE(objectStreams);
  // The bucket store is a temporary that ends with this statement, so the opened object store must
  // keep alive whatever it still uses.
  auto opened = buckets::NewStore(*objectStreams)->GetObjectStore(ctx_, "photos");
  ASSERT_OK(opened);
  // Three bytes past a full segment, so the object store's reads and writes also cross a segment
  // boundary.
  PatternReader body(kSegmentSize + 3, 5);
  auto object = (*opened)->Put(ctx_, "a/b", body,
                               {.ContentType = "image/png", .UserDefined = {{"k", "v"}}}, Time{});
  ASSERT_OK(object);
  auto read = (*opened)->Get(ctx_, "a/b");
  ASSERT_OK(read);
  EXPECT_EQ(read->Meta.ContentType, "image/png");
  EXPECT_EQ(read->Meta.UserDefined, (Metadata{{"k", "v"}}));
  auto r = read->Ranger->Range(ctx_, 0, kSegmentSize + 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(MismatchAt(**r, 0, kSegmentSize + 3, 5), -1);
  auto listed = (*opened)->List(ctx_, "", "", "", false, 0, 0);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->Items.size(), 1u);
  // The listing is not recursive, so the object a/b shows up as its prefix.
  EXPECT_EQ(listed->Items[0].Path, "a/");

  auto all = bucketStore->List(ctx_, "", "", 0);
  ASSERT_OK(all);
  bool found = false;
  // Searches for the name rather than counting the items, so the check does not depend on which
  // other buckets the shared network holds.
  for (const auto& item : all->Items) found |= item.Bucket == "photos";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nyrda::streams
