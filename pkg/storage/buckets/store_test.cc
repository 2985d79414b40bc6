/*
 * Drives the bucket store over a fake segment store and checks what it writes, reads back, refuses
 * and lists. Each test that needs storage builds its own Fixture, where the bucket store and a
 * plain object store share one stream store, so a record written through one can be read or
 * planted through the other. The conversion tests skip storage and hand an object Meta straight to
 * convertMeta. The fake's segment map and call log show which keys a call left behind and which
 * requests it made.
 */
#include "pkg/storage/buckets/store.h"

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"
#include "pkg/nyrda/errors.h"
#include "pkg/storage/streams/path.h"
#include "platform/monitor/monitor.h"
#include "storage/storage.h"
#include "testing/support/fake_segment_store.h"
#include "testing/support/status_matchers.h"

namespace nyrda::buckets {
namespace {

using testsupport::FakeSegmentStore;

// The members build on each other in the constructor: the stream needs segs and key, and both
// stores need the stream. Keeping segs and key here lets a test look at the raw segments and
// encrypt a path with the same key.
struct Fixture {
  std::shared_ptr<FakeSegmentStore> segs = std::make_shared<FakeSegmentStore>();
  std::shared_ptr<Key> key = std::make_shared<Key>();
  streams::StorePtr stream;
  StorePtr store;
  objects::StorePtr records;  // the records as plain objects
  Context ctx = Context::Background();

  Fixture() {
    key->Raw()[5] = std::byte(9);
    stream = *streams::NewStreamStore(segs, 10 << 20, key, 1024, AESGCM);
    store = NewStore(stream);
    // Unencrypted paths, as the bucket store uses for its records, so a record is found here under
    // the plain bucket name.
    records = objects::NewStore(stream, Unencrypted);
  }

  // Writes a record past the bucket store, so a test can store text that was not produced from a
  // Meta. A failed ASSERT_TRUE leaves only this method; the calling test runs on.
  void Plant(const std::string& bucket, Metadata md) {
    io::BytesReader empty(io::Bytes{});
    ASSERT_TRUE(records->Put(ctx, bucket, empty, {.ContentType = "", .UserDefined = md}, Time{}));
  }
};

// Created stays at its default, so a test that compares a whole Meta must fill it in first. The
// four share counts differ from each other, so two of them swapped on the way to or from the
// record would show.
Meta PhotosMeta() {
  Meta m;
  m.PathEncryptionType = AESGCM;
  m.SegmentsSize = 67108864;
  m.EncryptionScheme = {.Cipher = AESGCM, .BlockSize = 1024};
  m.RedundancyScheme = {.Algorithm = ReedSolomon,
                        .ShareSize = 1024,
                        .RequiredShares = 29,
                        .RepairShares = 35,
                        .OptimalShares = 80,
                        .TotalShares = 95};
  return m;
}

TEST(BucketStore, RecordHoldsTheTenSettingsAsDecimalText) {
  Fixture f;
  auto put = f.store->Put(f.ctx, "photos", PhotosMeta());
  ASSERT_OK(put);
  // The Meta passed in had no creation time; Put fills it in on the copy it returns.
  EXPECT_FALSE(put->Created.IsZero());

  // One segment, the last of the object at bucket photos with an empty path.
  ASSERT_EQ(f.segs->Segments().size(), 1u);
  ASSERT_TRUE(f.segs->Segments().count("l/photos"));
  auto object = f.records->Meta(f.ctx, "photos");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Size, 0);
  EXPECT_EQ(object->ContentType, "");
  // Compares the whole map, so an eleventh key fails the test as much as a wrong value.
  EXPECT_EQ(object->UserDefined, (Metadata{{"path-enc-type", "1"},
                                           {"default-seg-size", "67108864"},
                                           {"default-enc-type", "1"},
                                           {"default-enc-blksz", "1024"},
                                           {"default-rs-algo", "1"},
                                           {"default-rs-sharsz", "1024"},
                                           {"default-rs-reqd", "29"},
                                           {"default-rs-repair", "35"},
                                           {"default-rs-optim", "80"},
                                           {"default-rs-total", "95"}}));

  auto got = f.store->Get(f.ctx, "photos");
  ASSERT_OK(got);
  Meta want = PhotosMeta();
  // Created is not among the ten keys. It comes from the record object's modification time, as the
  // last check here confirms.
  want.Created = put->Created;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->Created, object->Modified);
}

TEST(BucketStore, RecordWithoutKeysReadsAsTheDefaults) {
  auto converted = convertMeta(objects::Meta{});
  ASSERT_FALSE(converted.Err);
  // Without the key the path cipher reads as AESGCM, although a fresh Meta starts as Unencrypted.
  // Code that builds a Meta by hand and code that converts an empty record therefore start from
  // different ciphers.
  EXPECT_EQ(converted.Meta.PathEncryptionType, AESGCM);
  EXPECT_EQ(converted.Meta.EncryptionScheme.Cipher, Invalid);
  EXPECT_EQ(converted.Meta.EncryptionScheme.BlockSize, 0);
  EXPECT_EQ(converted.Meta.SegmentsSize, 0);
  EXPECT_TRUE(converted.Meta.RedundancyScheme.IsZero());
}

// Keys are read in the order of kBucketRecordKeys and the first failure ends the reading.
// default-rs-reqd is the seventh, so the six settings before it are filled in and it and the three
// after it stay 0.
TEST(BucketStore, ValueOutOfItsWidthStopsTheConversion) {
  objects::Meta record;
  record.UserDefined = recordMetadata(PhotosMeta());
  // 40000 is above 32767, the largest signed 16-bit number.
  record.UserDefined["default-rs-reqd"] = "40000";
  auto converted = convertMeta(record);
  ASSERT_TRUE(converted.Err);
  EXPECT_EQ(converted.Err->Class(), nullptr);
  // rfind with position 0 matches only at the start, so this is a prefix check; the parser's own
  // wording after it is left open.
  EXPECT_EQ(converted.Err->Text().rfind("invalid metadata field for default-rs-reqd: ", 0), 0u)
      << converted.Err->Text();
  const auto& m = converted.Meta;
  EXPECT_EQ(m.PathEncryptionType, AESGCM);
  EXPECT_EQ(m.SegmentsSize, 67108864);
  EXPECT_EQ(m.EncryptionScheme, (EncryptionScheme{AESGCM, 1024}));
  EXPECT_EQ(m.RedundancyScheme.Algorithm, ReedSolomon);
  EXPECT_EQ(m.RedundancyScheme.ShareSize, 1024);
  EXPECT_EQ(m.RedundancyScheme.RequiredShares, 0);
  // The record holds valid text for these last three (35, 80 and 95); they are 0 only because the
  // reading stopped before them.
  EXPECT_EQ(m.RedundancyScheme.RepairShares, 0);
  EXPECT_EQ(m.RedundancyScheme.OptimalShares, 0);
  EXPECT_EQ(m.RedundancyScheme.TotalShares, 0);

  // Through the store the bucket fails with that error.
  Fixture f;
  f.Plant("photos", record.UserDefined);
  auto got = f.store->Get(f.ctx, "photos");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), converted.Err->Text());
}

// The text is parsed first and narrowed afterwards. 300 is 256 + 44 and -212 is 44 - 256, so both
// leave 44 in the low eight bits.
TEST(BucketStore, NarrowFieldsKeepTheLowBits) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"path-enc-type", "300"}, {"default-enc-type", "300"}, {"default-rs-algo", "-212"}};
  for (const auto& c : cases) {
    objects::Meta record;
    record.UserDefined[c.key] = c.value;
    auto converted = convertMeta(record);
    ASSERT_FALSE(converted.Err) << converted.Err->Text();
    if (std::string_view(c.key) == "path-enc-type") {
      EXPECT_EQ(int(converted.Meta.PathEncryptionType), 44);
    } else if (std::string_view(c.key) == "default-enc-type") {
      EXPECT_EQ(int(converted.Meta.EncryptionScheme.Cipher), 44);
    } else {
      EXPECT_EQ(int(converted.Meta.RedundancyScheme.Algorithm), 44);
    }
  }
  objects::Meta record;
  // Unlike 300, this value already fails in the parser, so it never gets as far as being narrowed.
  record.UserDefined["path-enc-type"] = "70000";  // beyond 16 bits
  EXPECT_TRUE(convertMeta(record).Err);
  // Trailing characters fail the whole value; it is not read as 1.
  record.UserDefined["path-enc-type"] = "1x";
  EXPECT_TRUE(convertMeta(record).Err);
  record.UserDefined["path-enc-type"] = "";  // empty: the default
  auto empty = convertMeta(record);
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(empty.Meta.PathEncryptionType, AESGCM);
}

TEST(BucketStore, PutRefusesBadNamesAndPathCiphers) {
  Fixture f;
  Meta m = PhotosMeta();
  m.PathEncryptionType = Cipher(3);
  auto put = f.store->Put(f.ctx, "photos", m);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Has(encryption::ErrInvalidConfig));
  EXPECT_EQ(put.error().Text(),
            "invalid encryption configuration: encryption type 3 is not supported");
  // The cipher is checked before anything is sent: the segment store saw no call at all.
  EXPECT_TRUE(f.segs->Log().empty());
  auto unnamed = f.store->Put(f.ctx, "", PhotosMeta());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Text(), "no bucket specified");
  for (const Error& e : {f.store->Get(f.ctx, "").error(), f.store->Delete(f.ctx, "").error(),
                         f.store->GetObjectStore(f.ctx, "").error()}) {
    EXPECT_TRUE(e.Has(ErrNoBucket));
  }
}

// Callers may test for the bucket, object or key class, so each of the three calls has to keep the
// whole chain. GetObjectStore fails here too because it reads the record before it makes a store.
TEST(BucketStore, MissingBucketCarriesAllThreeClasses) {
  Fixture f;
  auto got = f.store->Get(f.ctx, "none");
  ASSERT_FALSE(got);
  auto del = f.store->Delete(f.ctx, "none");
  ASSERT_FALSE(del);
  auto objs = f.store->GetObjectStore(f.ctx, "none");
  ASSERT_FALSE(objs);
  for (const Error& e : {got.error(), del.error(), objs.error()}) {
    EXPECT_TRUE(e.Has(ErrBucketNotFound)) << e.Text();
    EXPECT_TRUE(e.Has(ErrObjectNotFound));
    EXPECT_TRUE(e.Has(storage::ErrKeyNotFound));
  }
}

TEST(BucketStore, PutReplacesAndDeleteRemovesTheRecord) {
  Fixture f;
  ASSERT_TRUE(f.store->Put(f.ctx, "photos", PhotosMeta()));
  Meta other = PhotosMeta();
  other.SegmentsSize = 1 << 20;
  ASSERT_TRUE(f.store->Put(f.ctx, "photos", other));
  EXPECT_EQ(f.store->Get(f.ctx, "photos")->SegmentsSize, 1 << 20);
  ASSERT_TRUE(f.store->Delete(f.ctx, "photos"));
  // No segment is left at all, so the second Put replaced the first record and did not add one
  // beside it.
  EXPECT_TRUE(f.segs->Segments().empty());
}

TEST(BucketStore, ObjectStoreOfABucketPrefixesItsPaths) {
  Fixture f;
  ASSERT_TRUE(f.store->Put(f.ctx, "photos", PhotosMeta()));
  Meta plain = PhotosMeta();
  plain.PathEncryptionType = Unencrypted;
  ASSERT_TRUE(f.store->Put(f.ctx, "docs", plain));

  auto objs = f.store->GetObjectStore(f.ctx, "photos");
  ASSERT_OK(objs);
  io::BytesReader body("data");
  ASSERT_TRUE((*objs)->Put(f.ctx, "a/b", body, {}, Time{}));
  io::BytesReader top("top");
  ASSERT_TRUE((*objs)->Put(f.ctx, "c", top, {}, Time{}));
  // The object photos/a/b, its path under the bucket's cipher.
  auto enc = streams::EncryptAfterBucket("photos/a/b", AESGCM, *f.key);
  ASSERT_TRUE(enc);
  EXPECT_TRUE(f.segs->Segments().count("l/" + *enc));
  // An object store over the same stream with the bucket's cipher finds the object at its full
  // path. The bucket's store adds the prefix and nothing else a reader would have to know.
  auto direct = objects::NewStore(f.stream, AESGCM)->Meta(f.ctx, "photos/a/b");
  ASSERT_OK(direct);
  EXPECT_EQ(direct->Size, 4);

  // Not recursive, so a/b appears only as the prefix "a/" while c appears as itself.
  auto listed = (*objs)->List(f.ctx, "", "", "", false, 0, 0);
  ASSERT_OK(listed);
  std::vector<std::string> names;
  for (const auto& item : listed->Items) names.push_back(item.Path);
  // Sorted because the stored paths are encrypted, and their order need not follow the plain
  // names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "c"}));

  auto docs = f.store->GetObjectStore(f.ctx, "docs");
  ASSERT_TRUE(docs);
  io::BytesReader doc("d");
  ASSERT_TRUE((*docs)->Put(f.ctx, "x/y", doc, {}, Time{}));
  // This bucket's path cipher is Unencrypted, so the segment key shows the path as it was given.
  EXPECT_TRUE(f.segs->Segments().count("l/docs/x/y"));

  for (const Error& e : {(*objs)->Get(f.ctx, "").error(), (*objs)->Meta(f.ctx, "").error(),
                         (*objs)->Delete(f.ctx, "").error()}) {
    EXPECT_EQ(e.Text(), "no path specified");
  }
}

TEST(BucketStore, ListingSkipsPrefixesAndConvertsRecords) {
  Fixture f;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    ASSERT_TRUE(f.store->Put(f.ctx, name, PhotosMeta()));
  }
  auto objs = f.store->GetObjectStore(f.ctx, "beta");
  ASSERT_TRUE(objs);
  io::BytesReader body("x");
  // Gives beta an object as well as a record, so the listing meets both "beta" and the prefix
  // "beta/". The bucket must still come out once.
  ASSERT_TRUE((*objs)->Put(f.ctx, "inside", body, {}, Time{}));
  // Drops the calls made by the setup, so that the log below holds just the listing's own request.
  f.segs->ClearLog();
  // startAfter is exclusive, so alpha itself is left out; the empty endBefore sets no upper bound.
  auto listed = f.store->List(f.ctx, "alpha", "", 10);
  ASSERT_OK(listed);
  std::vector<std::string> names;
  for (const auto& item : listed->Items) names.push_back(item.Bucket);
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(listed->Items[0].Meta.SegmentsSize, 67108864);
  auto calls = f.segs->Lists();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].MetaFlags, 2u);
  EXPECT_FALSE(calls[0].Recursive);
}

// A satellite may list the records without their metadata: each bucket is
// still listed, with its creation time and the starting values.
TEST(BucketStore, ListingWithoutMetadataGivesTheStartingValues) {
  Fixture f;
  for (const char* name : {"alpha", "beta"}) ASSERT_TRUE(f.store->Put(f.ctx, name, PhotosMeta()));
  f.segs->ListWithoutMetadata(true);
  // A limit of 0 does not mean an empty page: both buckets come back.
  auto listed = f.store->List(f.ctx, "", "", 0);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->Items.size(), 2u);
  for (const auto& item : listed->Items) {
    auto stored = f.store->Get(f.ctx, item.Bucket);
    ASSERT_TRUE(stored) << item.Bucket;
    EXPECT_EQ(item.Meta.Created, stored->Created) << item.Bucket;
    EXPECT_EQ(item.Meta.PathEncryptionType, AESGCM);
    EXPECT_EQ(item.Meta.EncryptionScheme.Cipher, Invalid);
    EXPECT_EQ(item.Meta.SegmentsSize, 0);
    EXPECT_EQ(item.Meta.RedundancyScheme.TotalShares, 0);
  }
}

// The store of a bucket's objects reads the record through Get, which
// counts as one "Get" task.
TEST(BucketStore, ObjectStoreOpensTheGetTask) {
  Fixture f;
  ASSERT_TRUE(f.store->Put(f.ctx, "photos", PhotosMeta()));
  auto& get = monitor::Package("pkg/storage/buckets").FuncNamed("Get");
  // The counters belong to the process and other tests also call Get, so only the difference
  // counts.
  const int64_t before = get.Stats().calls;
  ASSERT_TRUE(f.store->GetObjectStore(f.ctx, "photos"));
  // The failed lookup counts as well, which makes two calls in all.
  EXPECT_FALSE(f.store->GetObjectStore(f.ctx, "missing"));
  EXPECT_EQ(get.Stats().calls, before + 2);
  // An absolute 0 works here, whichever tests ran before, because GetObjectStore opens no task
  // under its own name.
  EXPECT_EQ(monitor::Package("pkg/storage/buckets").FuncNamed("GetObjectStore").Stats().calls, 0);
}

}  // namespace
}  // namespace nyrda::buckets
