/*
 * Exercises the object store on top of a real stream store whose segments go to a recording fake.
 * Most tests go through the object store's own calls and check what comes back. Where it matters
 * that nothing reached storage, they read the fake's call log. One test writes through the stream
 * store directly, and the last calls the metadata conversion alone.
 */
#include "pkg/storage/objects/store.h"

#include <gtest/gtest.h>

#include "pkg/nyrda/errors.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/streams/path.h"
#include "storage/storage.h"
#include "testing/support/fake_segment_store.h"
#include "testing/support/status_matchers.h"

namespace nyrda::objects {
namespace {

using testsupport::FakeSegmentStore;

// Both stores sit on the same fake, so its log shows the segment calls that object operations
// cause. The body of the constructor builds the stream store first because the object store is
// made from it.
struct Fixture {
  std::shared_ptr<FakeSegmentStore> segs = std::make_shared<FakeSegmentStore>();
  std::shared_ptr<Key> key = std::make_shared<Key>();
  streams::StorePtr stream;
  StorePtr store;
  Context ctx = Context::Background();

  Fixture() {
    key->Raw()[0] = std::byte(3);
    stream = *streams::NewStreamStore(segs, 1000, key, 1024, AESGCM);
    store = NewStore(stream, AESGCM);
  }
};

TEST(ObjectStore, ContentTypeAndMetadataComeBack) {
  Fixture f;
  io::BytesReader body("hello world");
  SerializableMeta meta{.ContentType = "text/plain", .UserDefined = {{"color", "red"}}};
  auto put = f.store->Put(f.ctx, "photos/a", body, meta, Time{});
  ASSERT_OK(put);
  // The cast narrows the comparison to the fields the caller supplied; size and times are left out
  // of it.
  EXPECT_EQ(static_cast<SerializableMeta&>(*put), meta);
  EXPECT_EQ(put->Size, 11);
  auto got = f.store->Meta(f.ctx, "photos/a");
  ASSERT_OK(got);
  EXPECT_EQ(got->ContentType, "text/plain");
  EXPECT_EQ(got->UserDefined, (Metadata{{"color", "red"}}));
  EXPECT_EQ(got->Size, 11);
  EXPECT_EQ(got->Checksum, "");
  EXPECT_FALSE(got->Modified.IsZero());

  auto object = f.store->Get(f.ctx, "photos/a");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Meta.ContentType, "text/plain");
  // Offset 6 skips "hello " and length 5 takes the remaining bytes of the 11, which gives "world".
  auto r = object->Ranger->Range(f.ctx, 6, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(io::ToString(*io::ReadAll(**r)), "world");

  auto listed = f.store->List(f.ctx, "photos", "", "", false, 0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Items.size(), 1u);
  // Listed paths are relative to the prefix: "photos/a" listed under "photos" comes back as "a".
  EXPECT_EQ(listed->Items[0].Path, "a");
  EXPECT_EQ(listed->Items[0].Meta.UserDefined, (Metadata{{"color", "red"}}));
}

TEST(ObjectStore, MissingObjectIsObjectAndKeyNotFound) {
  Fixture f;
  auto got = f.store->Get(f.ctx, "photos/none");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(ErrObjectNotFound));
  // The error carries both classes, so a caller can test for either the object-level or the
  // storage-level one.
  EXPECT_TRUE(got.error().Has(storage::ErrKeyNotFound));
  auto meta = f.store->Meta(f.ctx, "photos/none");
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Has(ErrObjectNotFound));
  auto del = f.store->Delete(f.ctx, "photos/none");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Has(ErrObjectNotFound));
  EXPECT_TRUE(del.error().Has(storage::ErrKeyNotFound));
  // Putting over a missing path is no "object not found".
  io::BytesReader body("x");
  EXPECT_TRUE(f.store->Put(f.ctx, "photos/none", body, {}, Time{}));
}

TEST(ObjectStore, EmptyPathIsRefusedWithoutACall) {
  Fixture f;
  io::BytesReader body("x");
  auto put = f.store->Put(f.ctx, "", body, {}, Time{});
  auto get = f.store->Get(f.ctx, "");
  auto meta = f.store->Meta(f.ctx, "");
  auto del = f.store->Delete(f.ctx, "");
  for (const Error& e : {put.error(), get.error(), meta.error(), del.error()}) {
    EXPECT_TRUE(e.Has(ErrNoPath));
    EXPECT_EQ(e.Text(), "no path specified");
  }
  EXPECT_TRUE(f.segs->Log().empty());
  EXPECT_TRUE(f.store->List(f.ctx, "", "", "", false, 0, 0));
  // This single entry comes from List, which accepts an empty path; the four refused calls above
  // left nothing in the log.
  EXPECT_EQ(f.segs->Log(), (std::vector<std::string>{"list l/"}));
}

// Text that protocol records cannot carry fails before anything is deleted
// or written (the object stored before stays).
TEST(ObjectStore, MetadataThatIsNotUTF8FailsBeforeAnySegment) {
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, and here nothing follows it, so the text
  // is invalid.
  const std::string bad = "caf\xe9";
  SerializableMeta cases[] = {
      {.ContentType = bad, .UserDefined = {}},
      {.ContentType = "text/plain", .UserDefined = {{bad, "v"}}},
      {.ContentType = "text/plain", .UserDefined = {{"k", bad}}},
  };
  for (const auto& meta : cases) {
    // A new fixture for each case keeps the stored object and the log of one case out of the next.
    Fixture f;
    io::BytesReader first("kept");
    ASSERT_TRUE(f.store->Put(f.ctx, "photos/a", first, {}, Time{}));
    // Drops the calls of the first Put, so that the log checked below holds only what the failing
    // Put did.
    f.segs->ClearLog();
    io::BytesReader body("x");
    auto put = f.store->Put(f.ctx, "photos/a", body, meta, Time{});
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().Has(pb::ErrProto)) << put.error().Text();
    EXPECT_TRUE(f.segs->Log().empty());
    auto kept = f.store->Meta(f.ctx, "photos/a");
    ASSERT_TRUE(kept);
    // Size 4 is that of "kept"; had the second body "x" replaced it, the size would be 1.
    EXPECT_EQ(kept->Size, 4);
  }
}

TEST(ObjectStore, UndecodableMetadataIsStillReadAndListed) {
  Fixture f;
  io::BytesReader body("abc");
  // Going through the stream store skips the object store's encoding, which lets the test plant
  // metadata bytes of its own choosing.
  ASSERT_TRUE(f.stream->Put(f.ctx, "photos/raw", AESGCM, body, "\xff\xff\xff", Time{}));
  auto meta = f.store->Meta(f.ctx, "photos/raw");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Size, 3);
  // The content type falls back to empty, while the size still arrives because the stream store
  // supplies it apart from the metadata bytes.
  EXPECT_EQ(meta->ContentType, "");
  auto listed = f.store->List(f.ctx, "photos", "", "", true, 0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_EQ(listed->Items[0].Meta.Size, 3);
}

TEST(ObjectStore, ConvertMetaKeepsWhatDecodedAndLeavesChecksumEmpty) {
  streams::Meta sm;
  sm.Modified = Time::Unix(100);
  sm.Expiration = Time::Unix(200);
  sm.Size = 42;
  sm.Data = *EncodeSerializableMeta({.ContentType = "image/png", .UserDefined = {{"a", "b"}}});
  auto m = convertMeta(sm);
  EXPECT_EQ(m.ContentType, "image/png");
  EXPECT_EQ(m.UserDefined, (Metadata{{"a", "b"}}));
  EXPECT_EQ(m.Modified, Time::Unix(100));
  EXPECT_EQ(m.Expiration, Time::Unix(200));
  EXPECT_EQ(m.Size, 42);
  EXPECT_EQ(m.Checksum, "");
  // A default stream record, with no metadata set, converts as well.
  EXPECT_EQ(convertMeta(streams::Meta{}).ContentType, "");
}

}  // namespace
}  // namespace nyrda::objects
