/*
 * Runs the in-memory object layer through its object, listing and multipart calls and compares the
 * results with literal values. Bodies enter through a reader that can hide its size or fail at the
 * end, and come back through a byte writer. Tests that need default options share a fixture
 * holding one bucket; those that need other options build their own layer. The ordered-parts test
 * also uses threads, and learns from the layer's callback when a request is blocked, so it needs
 * no sleeps.
 */
#include "testing/s3mem/memory_layer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/digest/digest.h"
#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3mem {
namespace {

// A put body served from a string. With fail set, the reader hands out the whole body and then
// returns that error where end of input would be, the way a digest mismatch is found only after
// the last byte.
class StringPut : public s3::PutReader {
 public:
  // With sized false, Size() gives -1, so the layer has to take the body without knowing its
  // length. The string is passed to r_ without a move because size_ is computed from it
  // afterwards.
  explicit StringPut(std::string s, std::optional<Error> fail = std::nullopt, bool sized = true)
      : r_(s), size_(sized ? static_cast<int64_t>(s.size()) : -1), fail_(std::move(fail)) {}
  Result<size_t> Read(io::ByteSpan b) override {
    auto n = r_.Read(b);
    // Only end of input is replaced; another read error would pass through unchanged.
    if (!n && io::IsEof(n.error()) && fail_) return std::unexpected(*fail_);
    return n;
  }
  std::string SHA256HexString() const override { return ""; }
  std::string MD5HexString() const override { return ""; }
  int64_t Size() const override { return size_; }
  void Cancel(const Error&) override {}

 private:
  io::BytesReader r_;
  int64_t size_;
  std::optional<Error> fail_;
};

class MemoryLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(l.MakeBucketWithLocation(ctx, "b", "")); }
  // ASSERT_TRUE ends only this helper, not the calling test, so a failed put is recorded and the
  // test goes on.
  void Put(const std::string& key, const std::string& data) {
    StringPut p(data);
    ASSERT_TRUE(l.PutObject(ctx, "b", key, p, {}));
  }
  // The default length of -1 reads from start to the end of the object. A failed read is recorded
  // as a test failure, and whatever was written so far is returned.
  std::string Get(const std::string& key, int64_t start = 0, int64_t len = -1) {
    io::BytesWriter w;
    auto st = l.GetObject(ctx, "b", key, start, len, w, "");
    EXPECT_OK(st);
    return io::ToString(w.Data());
  }
  // GoogleTest builds a new fixture for each test, so no objects carry over from one test to the
  // next.
  MemoryLayer l;
  Context ctx = Context::Background();
};

TEST_F(MemoryLayerTest, BucketsAndObjects) {
  EXPECT_TRUE(l.MakeBucketWithLocation(ctx, "b", "").error().Has(s3::kBucketAlreadyExists));
  StringPut p("hello");
  auto info = l.PutObject(ctx, "b", "k", p, {{"content-type", "text/plain"}, {"color", "red"}});
  ASSERT_TRUE(info);
  // The ETag of an object put in one piece is the hex MD5 of its body.
  EXPECT_EQ(info->etag, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(info->content_type, "text/plain");
  EXPECT_EQ(info->user_defined.at("color"), "red");
  // The content type moves to its own field and must not show up a second time among the user's
  // metadata.
  EXPECT_EQ(info->user_defined.count("content-type"), 0u);
  EXPECT_EQ(Get("k"), "hello");
  EXPECT_EQ(Get("k", 1, 3), "ell");
  // A start equal to the size (5) is accepted when the length is 0.
  EXPECT_EQ(Get("k", 5, 0), "");
  io::BytesWriter w;
  // Bytes 3 to 5 are asked of a 5-byte object, whose last offset is 4. The range is refused, not
  // shortened to "lo".
  EXPECT_TRUE(l.GetObject(ctx, "b", "k", 3, 3, w, "").error().Has(s3::kInvalidRange));
  EXPECT_TRUE(l.GetObjectInfo(ctx, "b", "nope").error().Has(s3::kObjectNotFound));
  EXPECT_TRUE(l.GetObjectInfo(ctx, "nob", "k").error().Has(s3::kBucketNotFound));
  // The bucket can't go while "k" is in it, so the object is deleted before the bucket is.
  EXPECT_TRUE(l.DeleteBucket(ctx, "b").error().Has(s3::kBucketNotEmpty));
  EXPECT_TRUE(l.DeleteObject(ctx, "b", "k"));
  EXPECT_TRUE(l.DeleteObject(ctx, "b", "k"));  // a missing key deletes fine
  EXPECT_TRUE(l.DeleteBucket(ctx, "b"));
  EXPECT_TRUE(l.DeleteBucket(ctx, "b").error().Has(s3::kBucketNotFound));
}

// The error comes after all four bytes were read, so the layer must hold back the object until the
// body has ended well. The reader's error class has to reach the caller.
TEST_F(MemoryLayerTest, BadBodyStoresNothing) {
  static constexpr ErrorClass kBad("BadDigest");
  StringPut p("data", kBad.New("mismatch"));
  auto r = l.PutObject(ctx, "b", "k", p, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(kBad));
  EXPECT_TRUE(l.GetObjectInfo(ctx, "b", "k").error().Has(s3::kObjectNotFound));
}

TEST_F(MemoryLayerTest, Listing) {
  for (auto k : {"a/1", "a/2", "a/b/3", "b/4", "c", "d"}) Put(k, k);
  // With "/" as delimiter the six keys fold into two prefixes and two objects: "a/1", "a/2" and
  // "a/b/3" all become "a/", and "b/4" becomes "b/".
  auto all = l.ListObjects(ctx, "b", "", "", "/", 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->prefixes, (std::vector<std::string>{"a/", "b/"}));
  ASSERT_EQ(all->objects.size(), 2u);
  EXPECT_EQ(all->objects[0].name, "c");

  // Paging over prefixes and keys alike, two at a time.
  std::vector<std::string> seen;
  std::string marker;
  // Four entries at two a page need two rounds. The bound of 10 ends the loop if the marker fails
  // to advance.
  for (int i = 0; i < 10; ++i) {
    auto page = l.ListObjects(ctx, "b", "", marker, "/", 2);
    ASSERT_TRUE(page);
    for (auto& p : page->prefixes) seen.push_back(p);
    for (auto& o : page->objects) seen.push_back(o.name);
    if (!page->is_truncated) break;
    marker = page->next_marker;
  }
  // Each page adds its prefixes before its objects, so the names are sorted before comparing.
  // Duplicates stay in, so a prefix given again on a later page fails the test.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b/", "c", "d"}));

  // Without a delimiter nothing is folded: the three keys under "a/" give a page of two and then
  // "a/b/3" alone.
  auto v2 = l.ListObjectsV2(ctx, "b", "a/", "", "", 2, false, "");
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->is_truncated);
  ASSERT_EQ(v2->objects.size(), 2u);
  auto v2b = l.ListObjectsV2(ctx, "b", "a/", v2->next_continuation_token, "", 2, false, "");
  ASSERT_TRUE(v2b);
  ASSERT_EQ(v2b->objects.size(), 1u);
  EXPECT_EQ(v2b->objects[0].name, "a/b/3");
  EXPECT_FALSE(v2b->is_truncated);
  // The start key itself is left out, which leaves "c" and "d".
  auto after = l.ListObjectsV2(ctx, "b", "", "", "", 1000, false, "b/4");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->objects.size(), 2u);
  EXPECT_EQ(after->objects[0].name, "c");
}

TEST_F(MemoryLayerTest, Multipart) {
  auto id = l.NewMultipartUpload(ctx, "b", "mp", {{"content-type", "x/y"}});
  ASSERT_TRUE(id);
  StringPut p2("world"), p1("hello ");
  // Part 2 is stored before part 1; the object must still be joined by part number, not by
  // arrival.
  auto i2 = l.PutObjectPart(ctx, "b", "mp", *id, 2, p2);
  auto i1 = l.PutObjectPart(ctx, "b", "mp", *id, 1, p1);
  ASSERT_TRUE(i1 && i2);
  // Starting after part 0 with room for one, the page holds part 1, and its number is the marker
  // for the next page.
  auto parts = l.ListObjectParts(ctx, "b", "mp", *id, 0, 1);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->parts.size(), 1u);
  EXPECT_TRUE(parts->is_truncated);
  EXPECT_EQ(parts->next_part_number_marker, 1);
  // Parts named in descending order are refused, and so is a wrong ETag below. Neither refusal may
  // use up the upload, because the same id is completed next.
  EXPECT_FALSE(l.CompleteMultipartUpload(ctx, "b", "mp", *id, {{2, i2->etag}, {1, i1->etag}}));
  EXPECT_FALSE(l.CompleteMultipartUpload(ctx, "b", "mp", *id, {{1, "\"bad\""}}));
  // A client may send a part's ETag with or without the surrounding quotes; one of each is used
  // here.
  auto done =
      l.CompleteMultipartUpload(ctx, "b", "mp", *id, {{1, "\"" + i1->etag + "\""}, {2, i2->etag}});
  ASSERT_OK(done);
  EXPECT_EQ(done->content_type, "x/y");
  EXPECT_EQ(Get("mp"), "hello world");
  // Ranges across the parts, which stay apart.
  EXPECT_EQ(Get("mp", 4, 4), "o wo");
  EXPECT_EQ(Get("mp", 6, 5), "world");
  EXPECT_EQ(Get("mp", 11, 0), "");
  // S3's multipart ETag: the MD5 of the parts' MD5s, and their count.
  std::string md5s = digest::Sum(EVP_md5(), "hello ") + digest::Sum(EVP_md5(), "world");
  EXPECT_EQ(done->etag, digest::HexMD5(md5s) + "-2");
  EXPECT_EQ(l.GetObjectInfo(ctx, "b", "mp")->etag, done->etag);
  // Completion ended the upload, so its id can no longer be aborted.
  EXPECT_FALSE(l.AbortMultipartUpload(ctx, "b", "mp", *id));
}

// Bodies larger than one kept piece, with and without a declared size, come
// back whole and by any range, with the MD5 of all their bytes.
TEST_F(MemoryLayerTest, LargeBodiesInPieces) {
  std::string big(9 * 1024 * 1024 + 17, '\0');
  // Since 131 is odd, the low byte runs through all 256 values before repeating, and i / 4096
  // shifts that cycle by one every 4 KiB: byte 0 is 0, byte 4096 is 1. Neighbouring 4 KiB blocks
  // therefore differ, and mixing them up shows.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 4096);
  for (bool sized : {true, false}) {
    StringPut p(big, std::nullopt, sized);
    auto info = l.PutObject(ctx, "b", "big", p, {});
    ASSERT_OK(info);
    EXPECT_EQ(info->size, static_cast<int64_t>(big.size()));
    EXPECT_EQ(info->etag, digest::HexMD5(big));
    // Compared with == inside EXPECT_TRUE so that a failure doesn't print megabytes of data.
    EXPECT_TRUE(Get("big") == big) << sized;
    const int64_t mib = 1 << 20;
    // The first range covers three bytes before the 4 MiB offset and four from it on; the third is
    // exactly the 17-byte tail.
    for (auto [start, len] : {std::pair<int64_t, int64_t>{4 * mib - 3, 7},
                              {0, 8 * mib + 1},
                              {9 * mib, 17},
                              {5, 4 * mib}}) {
      EXPECT_TRUE(Get("big", start, len) == big.substr(start, len)) << start << " " << len;
    }
  }
  // A body that fails its checks stores nothing.
  StringPut bad(big, Error("bad digest"));
  EXPECT_FALSE(l.PutObject(ctx, "b", "bad", bad, {}));
  EXPECT_FALSE(l.GetObjectInfo(ctx, "b", "bad"));
}

// Without ETags, as the gateway's layer describes objects: every record's is
// empty, and a completion takes the empty ETags its client was given.
TEST(MemoryLayerWithoutETags, RecordsCarryNone) {
  MemoryLayer l(Options{.report_etags = false});
  Context ctx = Context::Background();
  ASSERT_TRUE(l.MakeBucketWithLocation(ctx, "b", ""));
  StringPut p("data");
  auto put = l.PutObject(ctx, "b", "k", p, {});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->etag, "");
  EXPECT_EQ(l.GetObjectInfo(ctx, "b", "k")->etag, "");
  auto listed = l.ListObjectsV2(ctx, "b", "", "", "", 10, false, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->objects.size(), 1u);
  EXPECT_EQ(listed->objects[0].etag, "");
  auto id = l.NewMultipartUpload(ctx, "b", "mp", {});
  ASSERT_TRUE(id);
  StringPut p1("one "), p2("two");
  auto i1 = l.PutObjectPart(ctx, "b", "mp", *id, 1, p1);
  auto i2 = l.PutObjectPart(ctx, "b", "mp", *id, 2, p2);
  ASSERT_TRUE(i1 && i2);
  EXPECT_EQ(i1->etag, "");
  EXPECT_EQ(l.ListObjectParts(ctx, "b", "mp", *id, 0, 10)->parts[0].etag, "");
  // Part 3 was not uploaded. Having no ETag to compare must not let a missing part through.
  EXPECT_FALSE(l.CompleteMultipartUpload(ctx, "b", "mp", *id, {{1, ""}, {3, ""}}));
  auto done = l.CompleteMultipartUpload(ctx, "b", "mp", *id, {{1, ""}, {2, "\"\""}});
  ASSERT_OK(done);
  EXPECT_EQ(done->etag, "");
  io::BytesWriter w;
  ASSERT_TRUE(l.GetObject(ctx, "b", "mp", 0, -1, w, ""));
  EXPECT_EQ(io::ToString(w.Data()), "one two");
}

TEST(MemoryLayerOrdered, PartsWaitForLowerNumbers) {
  std::mutex mu;
  std::condition_variable cv;
  int waits = 0;  // part requests that have started to wait
  // The callback captures mu, cv and waits by reference. They are declared before the layer, so
  // they are destroyed after it.
  MemoryLayer l(Options{.ordered_parts = true, .on_part_waits = [&](int) {
                          std::lock_guard<std::mutex> g(mu);
                          waits++;
                          cv.notify_all();
                        }});
  // Blocks until n waits in total have been counted. The count is not reset, so later calls must
  // ask for the running total.
  auto wait_for_waiting = [&](int n) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return waits >= n; });
  };
  Context ctx = Context::Background();
  ASSERT_TRUE(l.MakeBucketWithLocation(ctx, "b", ""));
  auto id = l.NewMultipartUpload(ctx, "b", "k", {});
  ASSERT_TRUE(id);
  std::atomic<bool> third_done{false}, second_done{false};
  // Part 3 is started first, but start order doesn't matter: each thread blocks until the lower
  // numbers are stored.
  std::jthread third([&] {
    StringPut p("3");
    EXPECT_TRUE(l.PutObjectPart(ctx, "b", "k", *id, 3, p));
    third_done = true;
  });
  std::jthread second([&] {
    StringPut p("2");
    EXPECT_TRUE(l.PutObjectPart(ctx, "b", "k", *id, 2, p));
    second_done = true;
  });
  // Neither can finish before part 1 is stored.
  wait_for_waiting(2);
  EXPECT_FALSE(second_done.load());
  EXPECT_FALSE(third_done.load());
  StringPut p1("1");
  // Storing part 1 lets part 2 finish, which in turn lets part 3 finish, so both joins return.
  ASSERT_TRUE(l.PutObjectPart(ctx, "b", "k", *id, 1, p1));
  second.join();
  third.join();
  auto parts = l.ListObjectParts(ctx, "b", "k", *id, 0, 10);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->parts.size(), 3u);

  // A waiting part is released when the upload is aborted.
  auto id2 = l.NewMultipartUpload(ctx, "b", "k2", {});
  ASSERT_TRUE(id2);
  std::jthread waiting([&] {
    StringPut p("5");
    EXPECT_FALSE(l.PutObjectPart(ctx, "b", "k2", *id2, 5, p));
  });
  // Two waits were counted above, so a total of 3 means part 5 is waiting. Aborting sooner could
  // fail the put for its unknown upload id and leave the release of a waiter untested.
  wait_for_waiting(3);
  EXPECT_TRUE(l.AbortMultipartUpload(ctx, "b", "k2", *id2));
  waiting.join();
}

// A request reads the record first and the data after it; an object replaced
// in between still serves the bytes of the record's version (or fails), never
// another version's.
TEST_F(MemoryLayerTest, ReadsTheVersionOfTheRecord) {
  Put("k", "version A, the longer one");
  auto a = l.GetObjectInfo(ctx, "b", "k");
  ASSERT_TRUE(a);
  Put("k", "version B");
  auto b = l.GetObjectInfo(ctx, "b", "k");
  ASSERT_TRUE(b);
  ASSERT_NE(a->etag, b->etag);

  io::BytesWriter w;
  // Offset 8 is the letter that tells the versions apart: "A" in the old body, "B" in the current
  // one. The last argument names the version by its ETag.
  ASSERT_TRUE(l.GetObject(ctx, "b", "k", 8, 1, w, a->etag));
  EXPECT_EQ(io::ToString(w.Data()), "A");
  io::BytesWriter whole;
  ASSERT_TRUE(l.GetObject(ctx, "b", "k", 0, -1, whole, b->etag));
  EXPECT_EQ(io::ToString(whole.Data()), "version B");
  EXPECT_EQ(Get("k"), "version B");

  // A copy reads the version its source record names.
  auto copied = l.CopyObject(ctx, "b", "k", "b", "copy", *a);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->etag, a->etag);
  EXPECT_EQ(Get("copy"), "version A, the longer one");

  // Once the version is long gone the read fails instead of serving another.
  for (int i = 0; i < 8; ++i) Put("k", "later " + std::to_string(i));
  io::BytesWriter gone;
  EXPECT_FALSE(l.GetObject(ctx, "b", "k", 0, -1, gone, a->etag));
  // The failure must come before any byte is written, or the caller would already have sent part
  // of an answer.
  EXPECT_TRUE(gone.Data().empty());
}

}  // namespace
}  // namespace nyrda::s3mem
