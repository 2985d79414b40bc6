/*
 * Checks the paging requests, the path helpers and the record made for a new object. The paging
 * cases feed a hand-made page to NextPage and compare the request that comes back, with the zero
 * request standing for the end of the listing.
 */
#include "pkg/nyrda/object.h"

#include <gtest/gtest.h>

#include "pkg/nyrda/metainfo.h"

namespace nyrda {
namespace {

ObjectList Page(bool more) {
  ObjectList list;
  list.More = more;
  for (const char* p : {"a", "b", "c"}) {
    Object o;
    o.Path = p;
    list.Items.push_back(o);
  }
  return list;
}

TEST(ObjectModel, NextPage) {
  ListOptions opts;
  opts.Prefix = "pre/";
  opts.Cursor = "x";
  // Delimiter and Recursive get non-default values so that the checks below can show they are not
  // carried over.
  opts.Delimiter = '/';
  opts.Recursive = true;
  opts.Limit = 3;

  // The inclusive Backward turns into the strict Before with the page's first path "a" as cursor;
  // the old cursor "x" plays no part.
  opts.Direction = Backward;
  ListOptions next = opts.NextPage(Page(true));
  EXPECT_EQ(next.Cursor, "a");
  EXPECT_EQ(next.Direction, Before);
  EXPECT_EQ(next.Prefix, "pre/");
  EXPECT_EQ(next.Limit, 3);
  EXPECT_EQ(next.Delimiter, 0);
  EXPECT_FALSE(next.Recursive);

  opts.Direction = Forward;
  next = opts.NextPage(Page(true));
  EXPECT_EQ(next.Cursor, "c");
  EXPECT_EQ(next.Direction, After);

  EXPECT_EQ(opts.NextPage(Page(false)), ListOptions{});
  EXPECT_EQ(opts.NextPage(ObjectList{"b", "", true, {}}), ListOptions{});
  // A direction outside the enum's four names ends the paging, even though the page says there is
  // more.
  opts.Direction = ListDirection(5);
  EXPECT_EQ(opts.NextPage(Page(true)), ListOptions{});

  BucketList buckets{true, {Bucket{"one"}, Bucket{"two"}}};
  BucketListOptions bopts{"", After, 2};
  EXPECT_EQ(bopts.NextPage(buckets), (BucketListOptions{"two", After, 2}));
  bopts.Direction = Before;
  EXPECT_EQ(bopts.NextPage(buckets), (BucketListOptions{"one", Before, 2}));
  buckets.More = false;
  EXPECT_EQ(bopts.NextPage(buckets), BucketListOptions{});
}

TEST(ObjectModel, Paths) {
  EXPECT_EQ(SplitPath(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitPath("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
  // Three slashes give four parts: the empty one before the first slash, "a", and two empty ones
  // after it.
  EXPECT_EQ(SplitPath("/a//"), (std::vector<std::string>{"", "a", "", ""}));
  for (std::string_view p : {"a/b/c", "/x/", "a//b", ""}) {
    EXPECT_EQ(JoinPaths(SplitPath(p)), p);
  }
  // A single empty part and no parts at all both join to "", so joining can't tell them apart.
  EXPECT_EQ(JoinPaths({""}), "");
  EXPECT_EQ(JoinPaths({}), "");
}

TEST(ObjectModel, CreateObject) {
  CreateObject info;
  info.Metadata = {{"k", "v"}};
  info.ContentType = "text/plain";
  info.Expires = Time::Unix(100);
  info.Cipher = AESGCM;
  info.BlockSize = 64;
  info.TotalShares = 9;
  Bucket b{"bkt"};
  Object obj = info.Object(b, "some/path");
  EXPECT_EQ(obj.Bucket.Name, "bkt");
  EXPECT_EQ(obj.Path, "some/path");
  EXPECT_EQ(obj.Metadata, info.Metadata);
  EXPECT_EQ(obj.ContentType, "text/plain");
  EXPECT_EQ(obj.Expires, Time::Unix(100));
  EXPECT_EQ(obj.Size, -1);
  EXPECT_EQ(obj.Stream::SegmentCount, -1);
  EXPECT_EQ(obj.FixedSegmentSize, -1);
  EXPECT_EQ(obj.Cipher, AESGCM);
  EXPECT_EQ(obj.TotalShares, 9);
  EXPECT_TRUE(obj.Created.IsZero());
  // The scheme's cipher AESGCM becomes the suite EncAESGCM, and the block size 64 passes through
  // unchanged.
  EXPECT_EQ(obj.ToEncryptionParameters(), (EncryptionParameters{EncAESGCM, 64}));
  EXPECT_EQ(obj.Version, 0u);
}

}  // namespace
}  // namespace nyrda
