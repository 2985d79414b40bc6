/*
 * Checks the listings against fake stores that record the calls they get and answer with prepared
 * results. One table of cursors and directions drives both the bucket and the object listing, so
 * the two must derive the same markers. Further tests cover the order in which errors are found,
 * the options that have no effect, and the conversion of store items into buckets and objects.
 * Each case builds a new Catalogue, so the recorded calls belong to that case alone.
 */
#include <gtest/gtest.h>

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/metainfo/kvmetainfo/test_util_test.h"
#include "testing/support/status_matchers.h"

namespace nyrda::kvmetainfo {
namespace {

// Called with a braced pointer and length, as in {"ab\0", 3}, so that the zero byte becomes part
// of the string. A bare literal would be cut off at it.
std::string Bytes(std::string_view s) { return std::string(s); }

// The markers a page asks the stores for, the same for buckets and objects.
struct MarkerRow {
  ListDirection direction;
  std::string cursor;
  std::string startAfter;
  std::string endBefore;
};

// Empty cursors have a row for each direction: Forward and After leave both markers empty, while
// Backward and Before get seven 0x7f bytes as their end. In each row at most one marker is set.
const MarkerRow kMarkerRows[] = {
    {Forward, "b", "a" + std::string(8, '\x7f'), ""},
    {Forward, Bytes({"ab\0", 3}), "ab", ""},
    {Forward, Bytes({"\0", 1}), "", ""},
    {Forward, "", "", ""},
    {Backward, "b", "", Bytes({"b\0", 2})},
    {Backward, "", "", std::string(7, '\x7f')},
    {Before, "b", "", "b"},
    {Before, "", "", std::string(7, '\x7f')},
    {After, "", "", ""},
    {After, "photos/2019", "photos/2019", ""},
};

TEST(ListBuckets, Markers) {
  for (const MarkerRow& row : kMarkerRows) {
    SCOPED_TRACE(::testing::Message() << int(row.direction) << " from " << row.cursor);
    Catalogue c;
    // Set on the fake so that the check at the end shows the flag is carried over from the store
    // rather than worked out from the empty item list.
    c.buckets->listResult.More = true;
    auto list =
        c.db->ListBuckets(c.ctx, {.Cursor = row.cursor, .Direction = row.direction, .Limit = 7});
    ASSERT_OK(list);
    ASSERT_EQ(c.buckets->lists.size(), 1u);
    EXPECT_EQ(c.buckets->lists[0].startAfter, row.startAfter);
    EXPECT_EQ(c.buckets->lists[0].endBefore, row.endBefore);
    EXPECT_EQ(c.buckets->lists[0].limit, 7);
    EXPECT_TRUE(list->More);
  }
}

TEST(ListObjects, Markers) {
  for (const MarkerRow& row : kMarkerRows) {
    SCOPED_TRACE(::testing::Message() << int(row.direction) << " from " << row.cursor);
    Catalogue c;
    c.AddBucket("photos");
    // No limit is given, and the expected call holds 0 in its place: the listing passes the limit
    // on without putting in a default of its own.
    auto list = c.db->ListObjects(
        c.ctx, "photos",
        {.Prefix = "2019/", .Cursor = row.cursor, .Recursive = true, .Direction = row.direction});
    ASSERT_OK(list);
    const auto& calls = c.buckets->objectStores["photos"]->lists;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              (FakeObjects::ListCall{"2019/", row.startAfter, row.endBefore, true, 0, 0xFFFFFFFF}));
  }
}

TEST(Listing, InvalidDirections) {
  // None of these values is one of the four directions, so each reaches the default case and
  // appears as a number in the error text.
  for (int direction : {0, 3, -3, 127}) {
    SCOPED_TRACE(direction);
    Catalogue c;
    c.AddBucket("photos");
    auto buckets = c.db->ListBuckets(c.ctx, {.Direction = static_cast<ListDirection>(direction)});
    ASSERT_FALSE(buckets);
    EXPECT_TRUE(buckets.error().Has(errClass));
    EXPECT_EQ(buckets.error().Text(), fmt::format("kvmetainfo: invalid direction {}", direction));
    // The direction is checked before the store is asked, so no call may have been recorded.
    EXPECT_TRUE(c.buckets->lists.empty());

    auto objects =
        c.db->ListObjects(c.ctx, "photos", {.Direction = static_cast<ListDirection>(direction)});
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().Text(), fmt::format("kvmetainfo: invalid direction {}", direction));
    EXPECT_TRUE(c.buckets->objectStores["photos"]->lists.empty());
  }
}

TEST(ListObjects, MissingBucketComesBeforeTheDirection) {
  Catalogue c;
  // The options name no direction, yet the error is the missing bucket, since the bucket lookup
  // runs before the markers are derived.
  auto list = c.db->ListObjects(c.ctx, "nothing", {});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Has(ErrBucketNotFound));
}

TEST(ListObjects, TheDelimiterPlaysNoPart) {
  // The three delimiters must lead to an identical store call, with the recursive flag still
  // false.
  for (int32_t delimiter : {0, int('/'), int('x')}) {
    SCOPED_TRACE(delimiter);
    Catalogue c;
    c.AddBucket("photos");
    ASSERT_TRUE(c.db->ListObjects(
        c.ctx, "photos", {.Prefix = "a/", .Delimiter = delimiter, .Direction = After, .Limit = 3}));
    const auto& calls = c.buckets->objectStores["photos"]->lists;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (FakeObjects::ListCall{"a/", "", "", false, 3, 0xFFFFFFFF}));
  }
}

TEST(ListObjects, EntriesBecomeObjects) {
  Catalogue c;
  // The cipher belongs to the bucket, not to the listed items, so finding it on the object below
  // shows that the bucket's info was attached.
  c.AddBucket("photos", SecretBox);
  auto store = std::make_shared<FakeObjects>();
  c.buckets->objectStores["photos"] = store;
  objects::ListItem file;
  file.Path = "a/b.txt";
  file.Meta.ContentType = "text/plain";
  file.Meta.UserDefined = {{"k", "v"}};
  file.Meta.Modified = Time::Date(2026, 5, 5);
  file.Meta.Expiration = Time::Date(2027, 5, 5);
  file.Meta.Size = 1234;
  file.Meta.Checksum = "abc";
  // A collapsed prefix carries no metadata and differs from a file by its flag.
  objects::ListItem dir;
  dir.Path = "c/";
  dir.IsPrefix = true;
  store->listResult = {.Items = {file, dir}, .More = true};

  auto list = c.db->ListObjects(c.ctx, "photos", {.Prefix = "", .Direction = Forward});
  ASSERT_OK(list);
  EXPECT_EQ(list->Bucket, "photos");
  EXPECT_EQ(list->Prefix, "");
  EXPECT_TRUE(list->More);
  ASSERT_EQ(list->Items.size(), 2u);
  const Object& o = list->Items[0];
  EXPECT_EQ(o.Bucket.Name, "photos");
  EXPECT_EQ(o.Bucket.PathCipher, SecretBox);
  EXPECT_EQ(o.Path, "a/b.txt");
  EXPECT_FALSE(o.IsPrefix);
  EXPECT_EQ(o.ContentType, "text/plain");
  EXPECT_EQ(o.Metadata, file.Meta.UserDefined);
  EXPECT_EQ(o.Created, Time::Date(2026, 5, 5));
  // A listed item has one time, Modified, and it fills both fields of the object.
  EXPECT_EQ(o.Modified, o.Created);
  EXPECT_EQ(o.Expires, Time::Date(2027, 5, 5));
  EXPECT_EQ(o.Size, 1234);
  EXPECT_EQ(io::AsString(o.Checksum), "abc");
  // The item carries no redundancy, encryption or segment layout, so these fields keep their
  // starting values. Reading the object itself is what fills them.
  EXPECT_EQ(static_cast<const RedundancyScheme&>(o), RedundancyScheme{});
  EXPECT_EQ(static_cast<const EncryptionScheme&>(o), EncryptionScheme{});
  EXPECT_EQ(o.SegmentCount, 0);
  EXPECT_EQ(o.FixedSegmentSize, 0);
  EXPECT_TRUE(list->Items[1].IsPrefix);
  EXPECT_EQ(list->Items[1].Path, "c/");
}

TEST(ListBuckets, EntriesBecomeBuckets) {
  Catalogue c;
  buckets::Meta meta;
  meta.Created = Time::Date(2026, 2, 2);
  meta.PathEncryptionType = SecretBox;
  meta.SegmentsSize = 64;
  // Five different numbers, so that two fields swapped in the conversion would show.
  meta.RedundancyScheme = {ReedSolomon, 1, 2, 3, 4, 5};
  meta.EncryptionScheme = {Invalid, 16};
  c.buckets->listResult = {.Items = {{"b1", meta}, {"b2", {}}}, .More = false};
  auto list = c.db->ListBuckets(c.ctx, {.Direction = Forward});
  ASSERT_OK(list);
  ASSERT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->Items[0].Name, "b1");
  EXPECT_EQ(list->Items[0].Created, Time::Date(2026, 2, 2));
  EXPECT_EQ(list->Items[0].PathCipher, SecretBox);
  EXPECT_EQ(list->Items[0].SegmentsSize, 64);
  EXPECT_EQ(list->Items[0].RedundancyScheme, (RedundancyScheme{ReedSolomon, 1, 2, 3, 4, 5}));
  // The cipher numbering of bucket records: Invalid has no suite.
  EXPECT_EQ(list->Items[0].EncryptionParameters, (EncryptionParameters{EncUnspecified, 16}));
  EXPECT_EQ(list->Items[1].Name, "b2");
  // A record left at its defaults maps to EncNull, whereas Invalid in the first record maps to
  // EncUnspecified. The two must not be merged.
  EXPECT_EQ(list->Items[1].EncryptionParameters.CipherSuite, EncNull);
  EXPECT_FALSE(list->More);
}

}  // namespace
}  // namespace nyrda::kvmetainfo
