/*
 * Tests the catalogue's bucket and object operations and the paging of a stored stream's segments,
 * against the in-memory stores and satellite. Each test builds its own Catalogue, or TenSegments
 * on top of it, fills the fakes' tables, calls through the DB or its Project, and checks the
 * result along with what the fakes recorded. Stored objects are set up as a last-segment pointer
 * under index -1, made by LastPointer, because that is where the DB looks for an object's
 * information. Tables of rows use a new Catalogue for each row so that no state carries over.
 */
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"

#include <limits>

#include <gtest/gtest.h>

#include "pkg/metainfo/kvmetainfo/test_util_test.h"
#include "pkg/pb/ids.h"
#include "platform/log/log.h"
#include "testing/support/status_matchers.h"

namespace nyrda::kvmetainfo {
namespace {

// The fake's Put accepts any name, so an empty puts shows that the Project refused the name before
// it reached the store.
TEST(CreateBucket, EmptyNameWritesNothing) {
  Catalogue c;
  Bucket info;
  auto b = c.db->GetProject()->CreateBucket(c.ctx, "", &info);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Has(ErrNoBucket));
  EXPECT_EQ(b.error().Text(), "no bucket specified");
  EXPECT_TRUE(c.buckets->puts.empty());
  for (auto err : {c.db->GetBucket(c.ctx, "").error(), c.db->DeleteBucket(c.ctx, "").error()}) {
    EXPECT_EQ(err.Text(), "no bucket specified");
  }
}

// The expected numbers are the Project's own settings. They differ from DefaultRS and DefaultES,
// so a mix-up between the defaults of buckets and those of objects would show.
TEST(CreateBucket, AbsentRecordTakesTheProjectsDefaults) {
  Catalogue c;
  auto b = c.db->GetProject()->CreateBucket(c.ctx, "photos", nullptr);
  ASSERT_OK(b);
  ASSERT_EQ(c.buckets->puts.size(), 1u);
  const buckets::Meta& stored = c.buckets->puts[0].second;
  EXPECT_EQ(c.buckets->puts[0].first, "photos");
  // The Project leaves the creation time to the store. The returned bucket has it because it is
  // built from the record that Put gives back.
  EXPECT_TRUE(stored.Created.IsZero());
  EXPECT_EQ(stored.PathEncryptionType, AESGCM);
  EXPECT_EQ(stored.SegmentsSize, 1 << 20);
  EXPECT_EQ(stored.EncryptionScheme, (EncryptionScheme{AESGCM, 2048}));
  EXPECT_EQ(stored.RedundancyScheme, (RedundancyScheme{ReedSolomon, 256, 4, 6, 8, 10}));

  EXPECT_EQ(b->Name, "photos");
  EXPECT_EQ(b->Created, c.buckets->created);
  EXPECT_EQ(b->PathCipher, AESGCM);
  // The same setting in its other form: the stored record has a cipher, AESGCM, where the object
  // model has a cipher suite, EncAESGCM.
  EXPECT_EQ(b->EncryptionParameters, (EncryptionParameters{EncAESGCM, 2048}));
  EXPECT_EQ(b->RedundancyScheme, stored.RedundancyScheme);
  EXPECT_EQ(b->SegmentsSize, 1 << 20);
}

// Zero fields are filled in the caller's own record; set ones are kept.
TEST(CreateBucket, DefaultsFillTheCallersRecord) {
  struct Row {
    const char* name;
    Bucket given;
    Bucket filled;  // the caller's record afterwards (Name untouched)
    // What the store receives for the filled record's EncryptionParameters, with the suite turned
    // into a cipher: EncSecretBox becomes SecretBox and EncNull becomes Unencrypted.
    EncryptionScheme storedScheme;
  };
  // Everything is set except the redundancy algorithm, whose invalid value is 0. Fields are filled
  // one by one, so the algorithm alone becomes ReedSolomon and 512, 2, 3, 4, 5 stay. This differs
  // from CreateObject, which replaces a redundancy scheme whole or not at all.
  Bucket allSet;
  allSet.PathCipher = SecretBox;
  allSet.SegmentsSize = 4096;
  allSet.RedundancyScheme = {InvalidRedundancyAlgorithm, 512, 2, 3, 4, 5};
  allSet.EncryptionParameters = {EncSecretBox, 4096};
  Bucket allSetFilled = allSet;
  allSetFilled.RedundancyScheme.Algorithm = ReedSolomon;

  // Zero is the valid choice "unencrypted" for a path cipher, so a default could not be told from
  // overriding the caller. EncNull likewise counts as a chosen suite and stays, while its block
  // size of 0 becomes 2048.
  Bucket unencrypted;  // path cipher 0 gets no default
  unencrypted.EncryptionParameters = {EncNull, 0};
  Bucket unencryptedFilled;
  unencryptedFilled.SegmentsSize = 1 << 20;
  unencryptedFilled.RedundancyScheme = {ReedSolomon, 256, 4, 6, 8, 10};
  unencryptedFilled.EncryptionParameters = {EncNull, 2048};

  const Row rows[] = {
      {"algorithm 0, all else set", allSet, allSetFilled, {SecretBox, 4096}},
      {"nothing but the null cipher", unencrypted, unencryptedFilled, {Unencrypted, 2048}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Catalogue c;
    // A fresh copy per row, because the Project writes the defaults into the record it is given.
    Bucket info = row.given;
    auto b = c.db->GetProject()->CreateBucket(c.ctx, "photos", &info);
    ASSERT_OK(b);
    EXPECT_EQ(info, row.filled);
    const buckets::Meta& stored = c.buckets->puts.at(0).second;
    EXPECT_EQ(stored.PathEncryptionType, row.filled.PathCipher);
    EXPECT_EQ(stored.RedundancyScheme, row.filled.RedundancyScheme);
    EXPECT_EQ(stored.SegmentsSize, row.filled.SegmentsSize);
    EXPECT_EQ(stored.EncryptionScheme, row.storedScheme);
  }
}

// The counterpart of the test above: DB::CreateBucket works on a copy, so the defaults appear in
// the result while the caller's redundancy is still zero after the call.
TEST(CreateBucket, ThroughTheCatalogueInterfaceTheCallersRecordStays) {
  Catalogue c;
  Metainfo& m = *c.db;
  Bucket info;
  info.PathCipher = AESGCM;
  auto b = m.CreateBucket(c.ctx, "photos", &info);
  ASSERT_TRUE(b);
  EXPECT_EQ(info.RedundancyScheme, RedundancyScheme{});
  EXPECT_EQ(b->RedundancyScheme, (RedundancyScheme{ReedSolomon, 256, 4, 6, 8, 10}));
}

TEST(Buckets, GetAndDeleteGiveTheStoresAnswer) {
  Catalogue c;
  c.AddBucket("photos", SecretBox);
  auto b = c.db->GetBucket(c.ctx, "photos");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->PathCipher, SecretBox);
  // Path cipher and content encryption are separate settings: this bucket encrypts its paths with
  // SecretBox while its content suite is EncNull.
  EXPECT_EQ(b->EncryptionParameters, (EncryptionParameters{EncNull, 1024}));
  EXPECT_EQ(b->Created, Time::Date(2026, 1, 1));
  ASSERT_TRUE(c.db->DeleteBucket(c.ctx, "photos"));
  auto gone = c.db->GetBucket(c.ctx, "photos");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(ErrBucketNotFound));
  // Deletion is not idempotent; the second one reports the missing bucket.
  EXPECT_TRUE(c.db->DeleteBucket(c.ctx, "photos").error().Has(ErrBucketNotFound));
}

TEST(CreateObject, Defaults) {
  struct Row {
    const char* name;
    // No value stands for a null createInfo, which has to behave like a record with both schemes
    // zero.
    std::optional<::nyrda::CreateObject> given;
    RedundancyScheme rs;
    EncryptionScheme es;
  };
  // Object creation takes its schemes as base classes of the record, hence the casts, which set
  // one part each.
  auto with = [](RedundancyScheme rs, EncryptionScheme es) {
    ::nyrda::CreateObject info;
    static_cast<RedundancyScheme&>(info) = rs;
    static_cast<EncryptionScheme&>(info) = es;
    return info;
  };
  // Redundancy is settled first and encryption second. In the second row one set field keeps the
  // whole scheme, so the share size stays 0 and the default block size becomes 0 as well. In the
  // third a block size of 512 makes the encryption scheme non-zero, so Unencrypted is kept; in the
  // fourth both fields are 0 and the scheme is replaced.
  const Row rows[] = {
      {"absent record", std::nullopt, {ReedSolomon, 1024, 20, 30, 40, 50}, {AESGCM, 1024}},
      {"partly set redundancy stays",
       with({InvalidRedundancyAlgorithm, 0, 10, 0, 0, 0}, {}),
       {InvalidRedundancyAlgorithm, 0, 10, 0, 0, 0},
       {AESGCM, 0}},
      {"null cipher with a block size stays",
       with({}, {Unencrypted, 512}),
       {ReedSolomon, 1024, 20, 30, 40, 50},
       {Unencrypted, 512}},
      {"zero encryption takes the share size",
       with({ReedSolomon, 2048, 2, 3, 4, 5}, {Unencrypted, 0}),
       {ReedSolomon, 2048, 2, 3, 4, 5},
       {AESGCM, 2048}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Catalogue c;
    c.AddBucket("photos");
    auto obj = c.db->CreateObject(c.ctx, "photos", "a/b", row.given ? &*row.given : nullptr);
    ASSERT_OK(obj);
    // The record is read from the stream and not from the object, which also shows that
    // CreateStream passes the settled schemes on.
    auto stream = (*obj)->CreateStream(c.ctx);
    ASSERT_TRUE(stream);
    const Object info = (*stream)->Info();
    EXPECT_EQ(static_cast<const RedundancyScheme&>(info), row.rs);
    EXPECT_EQ(static_cast<const EncryptionScheme&>(info), row.es);
    EXPECT_EQ(info.Bucket.Name, "photos");
    EXPECT_EQ(info.Path, "a/b");
  }
  // Pins the constant itself; changing it alters the redundancy of every new object whose caller
  // names none.
  EXPECT_EQ(DefaultRS, (RedundancyScheme{ReedSolomon, 1024, 20, 30, 40, 50}));
}

TEST(CreateObject, CopiesTheRecordAndWritesNothing) {
  Catalogue c;
  c.AddBucket("photos");
  ::nyrda::CreateObject info;
  info.ContentType = "text/plain";
  info.Metadata = {{"color", "red"}};
  info.Expires = Time::Date(2031, 5, 6);
  auto obj = c.db->CreateObject(c.ctx, "photos", "a", &info);
  ASSERT_TRUE(obj);
  const Object o = (*obj)->Info();
  EXPECT_EQ(o.ContentType, "text/plain");
  EXPECT_EQ(o.Metadata, info.Metadata);
  EXPECT_EQ(o.Expires, info.Expires);
  // The satellite was not asked for a pointer, so creation does not check whether an object
  // already exists at the path.
  EXPECT_EQ(c.satellite->infos, 0);

  // The bucket exists here, so the path is the first thing to fail; the unknown bucket below fails
  // before its path matters.
  auto noPath = c.db->CreateObject(c.ctx, "photos", "", nullptr);
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().Text(), "no path specified");
  auto noBucket = c.db->CreateObject(c.ctx, "videos", "a", nullptr);
  ASSERT_FALSE(noBucket);
  EXPECT_TRUE(noBucket.error().Has(ErrBucketNotFound));
}

TEST(GetObject, SizesAndSchemesFromTheLastSegment) {
  Catalogue c;
  c.AddBucket("photos");
  // Three segments, two of the fixed size and a shorter last one.
  StoredObject o{.segments = 3, .segmentSize = 100, .lastSize = 10};
  o.contentType = "image/png";
  o.metadata = {{"k", "v"}};
  o.pointer.set_type(::pointerdb::Pointer::REMOTE);
  auto* rs = o.pointer.mutable_remote()->mutable_redundancy();
  // The pointer names its counts one by one; the scheme orders them as required, repair, success,
  // total, giving 29, 35, 80, 95 after the share size of 256. Distinct numbers make a swapped pair
  // visible.
  rs->set_min_req(29);
  rs->set_total(95);
  rs->set_repair_threshold(35);
  rs->set_success_threshold(80);
  rs->set_erasure_share_size(256);
  *o.pointer.mutable_creation_date() = Stamp(Time::Date(2026, 3, 4, 5, 6, 7));
  *o.pointer.mutable_expiration_date() = Stamp(Time::Date(2027, 1, 1));
  c.satellite->pointers[{"photos", "a/b", -1}] = LastPointer(o);

  auto obj = c.db->GetObject(c.ctx, "photos", "a/b");
  ASSERT_OK(obj);
  // Two full segments and the last: 2 * 100 + 10 = 210.
  EXPECT_EQ(obj->Size, 210);
  EXPECT_EQ(obj->SegmentCount, 3);
  EXPECT_EQ(obj->FixedSegmentSize, 100);
  EXPECT_EQ(obj->LastSegment.Size, 10);
  EXPECT_EQ(obj->Path, "a/b");
  EXPECT_EQ(obj->Bucket.Name, "photos");
  EXPECT_FALSE(obj->IsPrefix);
  EXPECT_EQ(obj->ContentType, "image/png");
  EXPECT_EQ(obj->Metadata, (Metadata{{"k", "v"}}));
  EXPECT_EQ(obj->Created, Time::Date(2026, 3, 4, 5, 6, 7));
  // Both come from the pointer's creation date; the pointer's fields used here offer no separate
  // time of modification.
  EXPECT_EQ(obj->Modified, obj->Created);
  EXPECT_EQ(obj->Expires, Time::Date(2027, 1, 1));
  EXPECT_EQ(static_cast<const RedundancyScheme&>(*obj),
            (RedundancyScheme{ReedSolomon, 256, 29, 35, 80, 95}));
  EXPECT_EQ(static_cast<const EncryptionScheme&>(*obj), (EncryptionScheme{Unencrypted, 1024}));
  EXPECT_TRUE(obj->Checksum.empty());
  EXPECT_TRUE(obj->LastSegment.EncryptedKey.empty());
  EXPECT_EQ(obj->LastSegment.EncryptedKeyNonce, Nonce());
}

// Without a scheme in the pointer the object still gets one: -1 in every count for an inline
// segment, 0 for a remote pointer that carries none. The algorithm reads ReedSolomon in both
// cases.
TEST(GetObject, RedundancyByPointerKind) {
  struct Row {
    const char* name;
    ::pointerdb::Pointer pointer;
    RedundancyScheme rs;
  };
  ::pointerdb::Pointer inlined;
  inlined.set_type(::pointerdb::Pointer::INLINE);
  ::pointerdb::Pointer remoteWithout;
  remoteWithout.set_type(::pointerdb::Pointer::REMOTE);
  const Row rows[] = {
      {"inline", inlined, {ReedSolomon, -1, -1, -1, -1, -1}},
      {"remote without its remote part", remoteWithout, {ReedSolomon, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Catalogue c;
    c.AddBucket("photos");
    c.satellite->pointers[{"photos", "x", -1}] = LastPointer({.pointer = row.pointer});
    auto obj = c.db->GetObject(c.ctx, "photos", "x");
    ASSERT_OK(obj);
    EXPECT_EQ(static_cast<const RedundancyScheme&>(*obj), row.rs);
    // A pointer without a creation date: both times are the zero time.
    EXPECT_TRUE(obj->Created.IsZero());
    EXPECT_TRUE(obj->Modified.IsZero());
  }
}

TEST(GetObject, TimestampOutOfRangeIsUsedWithAWarning) {
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  // The warning goes to the global logger, so that is swapped for an observer during the call.
  auto restore = log::ReplaceGlobals(logger);
  Catalogue c;
  c.AddBucket("photos");
  StoredObject o;
  // Ten seconds past the last valid protobuf timestamp.
  o.pointer.mutable_creation_date()->set_seconds(pb::kMaxTimestampSeconds + 10);
  c.satellite->pointers[{"photos", "late", -1}] = LastPointer(o);
  auto obj = c.db->GetObject(c.ctx, "photos", "late");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // observer in place for later tests.
  restore();
  ASSERT_OK(obj);
  EXPECT_EQ(obj->Created, Time::Unix(pb::kMaxTimestampSeconds + 10));
  EXPECT_EQ(obj->Modified, obj->Created);
  ASSERT_EQ(logs->Len(), 1u);
  const auto entry = logs->All()[0];
  EXPECT_EQ(entry.level, log::Level::Warn);
  // rfind with position 0 can match at the start only, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(entry.message.rfind("Failed converting timestamp ", 0), 0u) << entry.message;
}

// A satellite's timestamp at the end of the 64-bit range, its nanoseconds
// beyond a second: the whole seconds saturate instead of overflowing.
TEST(GetObject, TimestampAtTheEndOfTheRangeSaturates) {
  Catalogue c;
  c.AddBucket("photos");
  StoredObject o;
  o.pointer.mutable_creation_date()->set_seconds(std::numeric_limits<int64_t>::max());
  // 2000000000 nanoseconds are two whole seconds. Carried into the largest int64 they would
  // overflow, so the seconds must stay at the maximum; the expiration date mirrors this at the
  // minimum with -2 seconds.
  o.pointer.mutable_creation_date()->set_nanos(2000000000);
  o.pointer.mutable_expiration_date()->set_seconds(std::numeric_limits<int64_t>::min());
  o.pointer.mutable_expiration_date()->set_nanos(-2000000000);
  c.satellite->pointers[{"photos", "edge", -1}] = LastPointer(o);
  auto obj = c.db->GetObject(c.ctx, "photos", "edge");
  ASSERT_OK(obj);
  EXPECT_EQ(obj->Created.UnixSeconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(obj->Expires.UnixSeconds(), std::numeric_limits<int64_t>::min());
}

TEST(GetObject, Failures) {
  Catalogue c;
  c.AddBucket("photos");
  c.satellite->pointers[{"photos", "badmeta", -1}] =
      LastPointer({.rawMetadata = std::string("\xff\xff\xff", 3)});

  auto missing = c.db->GetObject(c.ctx, "photos", "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(ErrObjectNotFound));
  EXPECT_TRUE(missing.error().Has(storage::ErrKeyNotFound));
  // The message shows the nesting from the outside in: the catalogue's class, the storage class,
  // then the satellite's text.
  EXPECT_EQ(missing.error().Text(), "object not found: key not found: rpc error: code = NotFound");

  auto noPath = c.db->GetObject(c.ctx, "photos", "");
  ASSERT_FALSE(noPath);
  EXPECT_TRUE(noPath.error().Has(ErrNoPath));

  auto noBucket = c.db->GetObjectStream(c.ctx, "videos", "a");
  ASSERT_FALSE(noBucket);
  EXPECT_TRUE(noBucket.error().Has(ErrBucketNotFound));

  auto badMeta = c.db->GetObject(c.ctx, "photos", "badmeta");
  ASSERT_FALSE(badMeta);
  // The pointer is found, but its metadata bytes are not a valid protobuf message, so the failure
  // is a decoding error and not a missing object.
  EXPECT_TRUE(badMeta.error().Has(pb::ErrProto)) << badMeta.error().Text();

  // The same path as in the first case, now with a failing satellite: the error arrives without
  // the object-not-found wrapping.
  c.satellite->failure = errs::Error("metainfo error: unavailable");
  auto down = c.db->GetObject(c.ctx, "photos", "nothing");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "metainfo error: unavailable");
}

TEST(MutableObject, CommitReadsTheStoredObject) {
  Catalogue c;
  c.AddBucket("photos");
  auto obj = c.db->CreateObject(c.ctx, "photos", "a", nullptr);
  ASSERT_TRUE(obj);
  // Nothing has been uploaded at this path, so the read behind Commit finds no pointer. The
  // failure also clears the record, path included.
  auto missing = (*obj)->Commit(c.ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(ErrObjectNotFound));
  EXPECT_TRUE((*obj)->Info().Path.empty());

  // A new object is needed, as the failed Commit left the first one without the bucket and path
  // that another read would need.
  auto again = c.db->CreateObject(c.ctx, "photos", "a", nullptr);
  c.satellite->pointers[{"photos", "a", -1}] = LastPointer({.lastSize = 7});
  ASSERT_TRUE((*again)->Commit(c.ctx));
  // The size comes from the satellite's pointer, so Commit has replaced the record made at
  // creation.
  EXPECT_EQ((*again)->Info().Size, 7);
  EXPECT_TRUE((*again)->ContinueStream(c.ctx).error().Is(ErrNotImplemented()));
  EXPECT_TRUE((*again)->DeleteStream(c.ctx).error().Is(ErrNotImplemented()));
}

TEST(DB, OperationsNothingNeeds) {
  Catalogue c;
  auto limits = c.db->Limits();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->ListLimit, 1000);
  EXPECT_EQ(limits->MinimumRemoteSegmentSize, 1024);
  EXPECT_EQ(limits->MaximumInlineSegmentSize, 1048576);
  // Bucket "b" was never added: these operations answer before looking at their arguments.
  EXPECT_EQ(c.db->ModifyObject(c.ctx, "b", "p").error().Text(), "not implemented");
  EXPECT_EQ(c.db->ModifyPendingObject(c.ctx, "b", "p").error().Text(), "not implemented");
  EXPECT_EQ(c.db->ListPendingObjects(c.ctx, "b", {}).error().Text(), "not implemented");
}

TEST(DeleteObject, GoesToTheBucketsObjectStore) {
  Catalogue c;
  c.AddBucket("photos");
  ASSERT_TRUE(c.db->DeleteObject(c.ctx, "photos", "a/b"));
  // The path reaches the store in plain form; encrypting it is not the DB's part in a deletion.
  EXPECT_EQ(c.buckets->objectStores["photos"]->deletes, std::vector<std::string>{"a/b"});
  EXPECT_TRUE(c.db->DeleteObject(c.ctx, "videos", "a").error().Has(ErrBucketNotFound));
  EXPECT_TRUE(c.db->DeleteObject(c.ctx, "", "a").error().Has(ErrNoBucket));
}

// A stream of ten segments of 100 bytes, the last of 10, all inline.
struct TenSegments : Catalogue {
  std::shared_ptr<ReadOnlyStream> stream;
  TenSegments() {
    AddBucket("photos");
    // Segments 0 to 8. Each needs two records under matching names: its metadata in the segment
    // store and its pointer at the satellite. The tenth is stored under -1 further down.
    for (int i = 0; i < 9; ++i) {
      ::streams::SegmentMeta meta;
      segments->metas[fmt::format("s{}/photos/v", i)] = {.Data = *pb::Marshal(meta)};
      ::pointerdb::Pointer p;
      p.set_type(::pointerdb::Pointer::INLINE);
      p.set_inline_segment(fmt::format("segment {}", i));
      satellite->pointers[{"photos", "v", i}] = p;
    }
    ::pointerdb::Pointer last;
    // The last segment is a remote one, so that a page over segments 8 and 9 covers both kinds.
    last.set_type(::pointerdb::Pointer::REMOTE);
    auto* remote = last.mutable_remote();
    remote->set_root_piece_id(std::string(32, '\x07'));
    // Piece numbers out of order, which shows that the pieces are listed as the pointer has them
    // and are not sorted. Node ids repeat one letter: piece 3 gets 'a' + 3, which is 'd'.
    for (int n : {3, 1}) {
      auto* piece = remote->add_remote_pieces();
      piece->set_piece_num(n);
      piece->set_node_id(std::string(32, char('a' + n)));
    }
    satellite->pointers[{"photos", "v", -1}] =
        LastPointer({.segments = 10, .segmentSize = 100, .lastSize = 10, .pointer = last});
    auto s = db->GetObjectStream(ctx, "photos", "v");
    // A fatal ASSERT cannot be used in a constructor, hence the non-fatal check.
    EXPECT_OK(s);
    stream = *s;
  }
};

TEST(Segments, Pages) {
  struct Row {
    const char* name;
    int64_t index, limit;
    std::vector<int64_t> indexes;
    bool more;
  };
  // A limit of 0 means defaultSegmentLimit, eight. A limit beyond the end is cut: from 7 with
  // limit 5 come 7, 8 and 9. Starting at the segment count, 10, is an empty last page and not an
  // error.
  const Row rows[] = {
      {"limit 0 gives at most eight", 0, 0, {0, 1, 2, 3, 4, 5, 6, 7}, true},
      {"to the end", 7, 5, {7, 8, 9}, false},
      {"the last alone", 9, 1, {9}, false},
      {"at the segment count", 10, 3, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TenSegments t;
    auto page = t.stream->Segments(t.ctx, row.index, row.limit);
    ASSERT_OK(page);
    std::vector<int64_t> got;
    for (const auto& s : page->Segments) got.push_back(s.Index);
    EXPECT_EQ(got, row.indexes);
    EXPECT_EQ(page->More, row.more);
  }
}

TEST(Segments, ContentsOfInlineAndRemoteSegments) {
  TenSegments t;
  auto page = t.stream->Segments(t.ctx, 8, 2);
  ASSERT_OK(page);
  ASSERT_EQ(page->Segments.size(), 2u);
  const Segment& inlined = page->Segments[0];
  // Sizes follow from the stream's record, 100 for a segment before the last, and not from the
  // inline text, which is nine bytes long.
  EXPECT_EQ(inlined.Size, 100);
  EXPECT_EQ(io::AsString(inlined.Inline), "segment 8");
  EXPECT_TRUE(inlined.Pieces.empty());
  const Segment& last = page->Segments[1];
  EXPECT_EQ(last.Size, 10);
  EXPECT_TRUE(last.Inline.empty());
  EXPECT_EQ(pb::IdBytes(last.PieceID), std::string(32, '\x07'));
  ASSERT_EQ(last.Pieces.size(), 2u);
  EXPECT_EQ(last.Pieces[0].Number, 3);
  EXPECT_EQ(pb::IdBytes(last.Pieces[0].Location), std::string(32, 'd'));
  EXPECT_EQ(last.Pieces[1].Number, 1);
}

TEST(Segments, RefusalsAndOffsets) {
  TenSegments t;
  // A negative index is refused as an invalid argument, unlike one at the end of the stream, which
  // gives an empty page.
  auto negative = t.stream->Segments(t.ctx, -1, 0);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "invalid argument");

  auto at = t.stream->SegmentsAt(t.ctx, 250, 1);
  ASSERT_OK(at);
  ASSERT_EQ(at->Segments.size(), 1u);
  // Byte 250 lies in segment 250 / 100 = 2, which covers bytes 200 to 299.
  EXPECT_EQ(at->Segments[0].Index, 2);

  // The pointer of segment 0 is still there; losing its metadata alone fails the whole page, with
  // no partial result for segment 1.
  t.segments->metas.erase("s0/photos/v");
  auto lost = t.stream->Segments(t.ctx, 0, 2);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Has(storage::ErrKeyNotFound));

  // A stream with a fixed segment size of 0 cannot be addressed by offset.
  Catalogue c;
  c.AddBucket("photos");
  c.satellite->pointers[{"photos", "z", -1}] = LastPointer({.segmentSize = 0});
  auto zero = c.db->GetObjectStream(c.ctx, "photos", "z");
  // Opening such a stream works; only the lookup by offset, which would divide by the segment
  // size, is refused.
  ASSERT_OK(zero);
  auto notImplemented = (*zero)->SegmentsAt(c.ctx, 0, 1);
  ASSERT_FALSE(notImplemented);
  EXPECT_EQ(notImplemented.error().Text(), "not implemented");
}

}  // namespace
}  // namespace nyrda::kvmetainfo
