// The object layer over the client library and the test network: every
// operation, the error rows, listings with prefixes, delimiters, markers
// and paging, copies, ranges, and the logging wrapper on top.
#include <algorithm>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "pkg/nyrda/errors.h"
#include "pkg/s3gw/logging.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

// Drives the S3 object layer against a test network that is started once for a suite and shared by
// its tests, so the tests that store something do it in buckets with names of their own. The base
// fixture holds that network and short helpers that create, write and read through the layer. The
// listing fixture derives from it, fills one bucket during suite set-up, and adds loops that
// follow the cursors handed out by v1 and v2 listings to the end. Expected answers are written out
// by hand or cut from the bytes that were stored. The last test puts the logging wrapper over the
// same layer and counts what it records.
Context Bg() { return Context::Background(); }

// Shared base of both suites here. The network is a static member, so a derived fixture uses the
// same variable; one suite must stop it in its tear-down before the next one starts it.
class Layer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_.Start([&] { return GatewayNet::Start(); });
    // A fatal assertion returns from this function alone. A derived set-up that calls it has to
    // check Ready() again before it touches the network.
    ASSERT_TRUE(g_.Ready());
  }
  static void TearDownTestSuite() { g_.Stop(); }
  // Asked again for every test, because L() dereferences the network without a check. A fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(g_.Ready()); }
  s3::ObjectLayer& L() { return *g_->layer; }

  // A failed assertion leaves this helper and not the calling test, which goes on with its next
  // line.
  void MakeBucket(const std::string& b) {
    auto st = L().MakeBucketWithLocation(Bg(), b, "");
    ASSERT_OK(st);
  }
  // The body object lives on this frame, so it lasts exactly as long as the call that reads it.
  Result<s3::ObjectInfo> Put(const std::string& b, const std::string& k, const std::string& data,
                             const s3::Metadata& md = {}) {
    StringBody body(data);
    return L().PutObject(Bg(), b, k, body, md);
  }
  // The default arguments read the whole object: start 0 and length -1, which stands for
  // everything up to the end. After a failed read the bytes already collected are dropped and the
  // error is returned alone.
  Result<std::string> Get(const std::string& b, const std::string& k, int64_t start = 0,
                          int64_t length = -1) {
    io::BytesWriter w;
    NY_RETURN_IF_ERROR(L().GetObject(Bg(), b, k, start, length, w, ""));
    return io::ToString(w.Data());
  }

  // Inline static, so the fixture needs no separate definition and derived fixtures reach the same
  // network by this name.
  static inline testsupport::SuiteScoped<GatewayNet> g_;
};

TEST_F(Layer, GatewayObject) {
  EXPECT_EQ(g_->gateway->Name(), "nyrda");
  EXPECT_FALSE(g_->gateway->Production());
  // A gateway can hand out a further layer with other credentials while the suite's own layer
  // stays in use.
  auto other = g_->gateway->NewGatewayLayer({"any", "thing"});
  ASSERT_OK(other);
  EXPECT_NE(*other, nullptr);
}

TEST_F(Layer, Buckets) {
  MakeBucket("bkt-one");
  MakeBucket("bkt-two");
  // The region differs from the first creation, yet the answer is still that the bucket exists; a
  // new location does not make it another bucket.
  auto again = L().MakeBucketWithLocation(Bg(), "bkt-one", "eu-west-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Has(s3::kBucketAlreadyExists));

  auto info = L().GetBucketInfo(Bg(), "bkt-one");
  ASSERT_OK(info);
  EXPECT_EQ(info->name, "bkt-one");
  EXPECT_FALSE(info->created.IsZero());

  auto list = L().ListBuckets(Bg());
  ASSERT_OK(list);
  // Only membership is tested. Other tests of the suite leave their buckets on the shared network,
  // so an exact comparison would depend on which tests ran before.
  std::set<std::string> names;
  for (const auto& b : *list) names.insert(b.name);
  EXPECT_TRUE(names.count("bkt-one") && names.count("bkt-two"));

  ASSERT_OK(Put("bkt-one", "only", "x"));
  auto busy = L().DeleteBucket(Bg(), "bkt-one");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Has(s3::kBucketNotEmpty));
  // The refused deletion must leave the content alone, so the object has to be there still before
  // it is deleted on purpose.
  EXPECT_TRUE(L().GetObjectInfo(Bg(), "bkt-one", "only"));
  ASSERT_OK(L().DeleteObject(Bg(), "bkt-one", "only"));
  ASSERT_OK(L().DeleteBucket(Bg(), "bkt-one"));
  auto gone = L().GetBucketInfo(Bg(), "bkt-one");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(s3::kBucketNotFound));
  // Deleting a second time reports the missing bucket; bucket deletion is not silently repeatable.
  auto del = L().DeleteBucket(Bg(), "bkt-one");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Has(s3::kBucketNotFound));
}

TEST_F(Layer, LibraryErrorsBecomeFrameworkErrors) {
  MakeBucket("errors");
  ASSERT_OK(Put("errors", "there", "x"));
  // One row is a call that must fail and the error class it must carry. The classes are held by
  // pointer and outlive the table.
  struct Case {
    const char* what;
    std::function<Status()> op;
    const ErrorClass* want;
  };
  // Drops the value of a result and keeps its error, so calls with different result types fit the
  // one signature of op. GetObject and DeleteObject are used without it, as they already return a
  // Status.
  auto st = [](auto r) { return r ? Ok() : Status(std::unexpected(r.error())); };
  io::DiscardWriter sink;
  // The operations capture by reference and run in the loop below, while sink and st are still in
  // scope.
  const Case cases[] = {
      {"info of a missing bucket", [&] { return st(L().GetBucketInfo(Bg(), "nowhere")); },
       &s3::kBucketNotFound},
      {"object in a missing bucket", [&] { return st(L().GetObjectInfo(Bg(), "nowhere", "k")); },
       &s3::kBucketNotFound},
      {"missing object", [&] { return st(L().GetObjectInfo(Bg(), "errors", "missing")); },
       &s3::kObjectNotFound},
      {"read of a missing object",
       [&] { return L().GetObject(Bg(), "errors", "missing", 0, -1, sink, ""); },
       &s3::kObjectNotFound},
      {"delete of a missing object", [&] { return L().DeleteObject(Bg(), "errors", "missing"); },
       &s3::kObjectNotFound},
      {"empty object name", [&] { return st(L().GetObjectInfo(Bg(), "errors", "")); },
       &s3::kObjectNameInvalid},
      {"empty bucket name", [&] { return st(L().GetObjectInfo(Bg(), "", "k")); },
       &s3::kBucketNameInvalid},
      {"listing a missing bucket",
       [&] { return st(L().ListObjects(Bg(), "nowhere", "", "", "", 10)); }, &s3::kBucketNotFound},
      {"upload into a missing bucket",
       [&] { return st(L().NewMultipartUpload(Bg(), "nowhere", "k", {})); }, &s3::kBucketNotFound},
  };
  for (const auto& c : cases) {
    Status s = c.op();
    // Fatal, because the next line reads the error, which a success does not have.
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().Has(*c.want)) << c.what << ": " << s.error().Text();
  }
}

TEST_F(Layer, PutKeepsContentTypeAndUserMetadataApart) {
  MakeBucket("meta");
  // Content type and user metadata arrive in one map. The layer has to lift "content-type" out
  // into its own field and leave "color" behind as the only user entry.
  auto put = Put("meta", "doc.txt", "hello", {{"content-type", "text/plain"}, {"color", "blue"}});
  ASSERT_OK(put);
  auto listed = L().ListObjects(Bg(), "meta", "", "", "", 10);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->objects.size(), 1u);
  // The same object is described by the put, by the info call and by a listing, and the three
  // answers must agree field for field. The list holds copies, so the temporary result of the info
  // call may end with the statement.
  for (const auto& info : {*put, *L().GetObjectInfo(Bg(), "meta", "doc.txt"), listed->objects[0]}) {
    EXPECT_EQ(info.bucket, "meta");
    EXPECT_EQ(info.name, "doc.txt");
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.content_type, "text/plain");
    // The kept ETag never shows as metadata.
    EXPECT_EQ(info.user_defined, (s3::Metadata{{"color", "blue"}}));
    // A body received whole answers its MD5, the same in every answer.
    EXPECT_EQ(info.etag, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_FALSE(info.mod_time.IsZero());
  }
  // A body larger than a segment is streamed: no MD5, the empty ETag.
  auto big = Put("meta", "big", Data(kSegmentSize + 1, 7));
  ASSERT_OK(big);
  // The body is kSegmentSize + 1 bytes, the smallest that no longer fits in one segment. The info
  // call must give the same empty value as the put.
  EXPECT_EQ(big->etag, "");
  EXPECT_EQ(L().GetObjectInfo(Bg(), "meta", "big")->etag, "");
}

// Each bad map is tried on a key that exists and on one that does not, so a late refusal would
// show either as replaced bytes or as a new object.
TEST_F(Layer, InvalidUTF8MetadataIsRefusedAndStoresNothing) {
  MakeBucket("utf8");
  ASSERT_OK(Put("utf8", "kept", "old bytes"));
  // The bad bytes sit in the content type, in a user value and in a user key. In UTF-8, 0xff never
  // occurs, 0xc3 needs a byte after it, and 0xc0 0x80 is an overlong form.
  const s3::Metadata bad[] = {
      {{"content-type", "text/\xff"}},
      {{"note", "caf\xc3"}},
      {{"\xc0\x80", "v"}},
  };
  for (const auto& md : bad) {
    for (const char* key : {"kept", "fresh"}) {
      auto put = Put("utf8", key, "new bytes", md);
      ASSERT_FALSE(put);
      EXPECT_TRUE(put.error().Has(s3::auth::kInvalidArgument)) << put.error().Text();
      // Starting a multipart upload takes metadata as well and must refuse it at the start, not
      // when the upload is completed.
      auto up = L().NewMultipartUpload(Bg(), "utf8", key, md);
      ASSERT_FALSE(up);
      EXPECT_TRUE(up.error().Has(s3::auth::kInvalidArgument));
    }
    // Read back after both kinds of write were refused for this map, so the row that did damage is
    // the one reported.
    EXPECT_EQ(*Get("utf8", "kept"), "old bytes");
    auto fresh = L().GetObjectInfo(Bg(), "utf8", "fresh");
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().Has(s3::kObjectNotFound));
  }
}

TEST_F(Layer, Ranges) {
  MakeBucket("ranges");
  // Two whole segments and 7000 bytes more, so ranges can lie inside a segment, fill one exactly
  // or cross from one into the next.
  const int64_t size = 2 * kSegmentSize + 7000;
  const std::string data = Data(size, 7);
  ASSERT_OK(Put("ranges", "obj", data));
  struct Case {
    int64_t start, length;
  };
  // The edges that must work: an empty range at the very end (size, 0), an empty one in the middle
  // (5, 0), the last byte alone, exactly the second segment, and 20 bytes of which 10 lie on each
  // side of the first boundary.
  const Case good[] = {{0, -1},
                       {size, 0},
                       {0, size},
                       {100, -1},
                       {kSegmentSize - 10, 20},
                       {kSegmentSize, kSegmentSize},
                       {size - 1, 1},
                       {5, 0},
                       {1, size - 1}};
  for (const auto& c : good) {
    auto got = Get("ranges", "obj", c.start, c.length);
    ASSERT_OK(got);
    // A negative length becomes npos, which makes substr take the rest. For start == size substr
    // gives an empty string instead of throwing, which matches the (size, 0) row.
    const size_t len = c.length < 0 ? std::string::npos : static_cast<size_t>(c.length);
    // Compared inside EXPECT_TRUE, so a mismatch prints the range and not several segments of
    // data.
    EXPECT_TRUE(*got == data.substr(c.start, len)) << c.start << "+" << c.length;
  }
  // One byte too many, one byte starting at the end, a negative start, a negative length other
  // than -1, and an open range that starts beyond the end. Unlike (size, 0), none of these is cut
  // down to what exists.
  const Case bad[] = {{0, size + 1}, {size, 1}, {-1, 5}, {0, -2}, {size + 1, -1}};
  for (const auto& c : bad) {
    auto got = Get("ranges", "obj", c.start, c.length);
    ASSERT_FALSE(got) << c.start << "+" << c.length;
    EXPECT_TRUE(got.error().Has(s3::kInvalidRange)) << got.error().Text();
  }
  // The end in the message is start plus length, not the last byte's index: 0 and size + 1 are
  // printed as "0-(size + 1)/size".
  EXPECT_EQ(Get("ranges", "obj", 0, size + 1).error().Text(),
            fmt::format("The requested range is not satisfiable: 0-{}/{}", size + 1, size));
  // An end past what 64 bits hold is reported as the largest one, not wrapped.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  // Here 10 + huge does not fit into an int64_t, so the printed end stays at huge.
  EXPECT_EQ(Get("ranges", "obj", 10, huge).error().Text(),
            fmt::format("The requested range is not satisfiable: 10-{}/{}", huge, size));
}

TEST_F(Layer, CopyTakesTheMetadataOfTheFrameworksRecord) {
  MakeBucket("copy-a");
  MakeBucket("copy-b");
  const std::string data = "copied bytes";
  ASSERT_OK(Put("copy-a", "src", data, {{"content-type", "a/b"}, {"x", "1"}}));
  auto src = L().GetObjectInfo(Bg(), "copy-a", "src");
  ASSERT_OK(src);
  ASSERT_NE(src->etag, "");
  // Starts as a copy of the source's record, so it still describes the current source; just the
  // content type and the user metadata are exchanged.
  s3::ObjectInfo replacement = *src;
  replacement.content_type = "c/d";
  replacement.user_defined = {{"y", "2"}};
  struct Case {
    const s3::ObjectInfo* record;
    std::string content_type;
    s3::Metadata metadata;
  };
  // The rows run in this order onto the same "dst" key. The second copy therefore overwrites the
  // first one's result and must not keep its "x" entry or its "a/b" type.
  const Case cases[] = {
      {&*src, "a/b", {{"x", "1"}}},         // the COPY directive: the source's own
      {&replacement, "c/d", {{"y", "2"}}},  // REPLACE: the request's
  };
  for (const auto& c : cases) {
    // Copies within the source's bucket and into another one must give the same result.
    for (const char* bucket : {"copy-a", "copy-b"}) {
      auto info = L().CopyObject(Bg(), "copy-a", "src", bucket, "dst", *c.record);
      ASSERT_OK(info);
      // The record returned by the copy and a fresh lookup must match, so the metadata was stored
      // and not merely echoed.
      for (const auto& got : {*info, *L().GetObjectInfo(Bg(), bucket, "dst")}) {
        EXPECT_EQ(got.content_type, c.content_type);
        EXPECT_EQ(got.user_defined, c.metadata);
        EXPECT_EQ(got.size, static_cast<int64_t>(data.size()));
        EXPECT_EQ(got.etag, src->etag);  // the same bytes
      }
      EXPECT_TRUE(*Get(bucket, "dst") == data);
    }
  }
  // A record of an older version of the source lends nothing to the new bytes.
  s3::ObjectInfo stale = *src;
  // One byte more than the object has is enough for the record not to match the source any more.
  stale.size += 1;
  auto refused = L().CopyObject(Bg(), "copy-a", "src", "copy-b", "stale", stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Has(s3::kSlowDown)) << refused.error().Text();
  // The refusal must leave nothing under the destination key, not even an empty object.
  EXPECT_FALSE(L().GetObjectInfo(Bg(), "copy-b", "stale"));

  // The record is empty here, but the missing source is what gets reported, and again no
  // destination appears.
  auto missing = L().CopyObject(Bg(), "copy-a", "nothing", "copy-b", "dst2", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(s3::kObjectNotFound));
  EXPECT_FALSE(L().GetObjectInfo(Bg(), "copy-b", "dst2"));
}

TEST_F(Layer, CopyOntoItselfIsRefusedBeforeAnythingIsTouched) {
  MakeBucket("self");
  const std::string data = Data(3 * kSegmentSize, 4);
  ASSERT_OK(Put("self", "obj", data));
  // The empty record does not describe the source either; the request must be refused as invalid
  // because source and destination are the same key.
  auto r = L().CopyObject(Bg(), "self", "obj", "self", "obj", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(s3::auth::kInvalidRequest)) << r.error().Text();
  // Reads back all three segments, since a copy that opened its destination first could have lost
  // them.
  EXPECT_TRUE(*Get("self", "obj") == data);
}

TEST_F(Layer, DeleteObject) {
  MakeBucket("del");
  // Two segments, so the object is larger than one that fits in a single segment.
  ASSERT_OK(Put("del", "k", Data(kSegmentSize * 2, 1)));
  ASSERT_OK(L().DeleteObject(Bg(), "del", "k"));
  auto gone = L().GetObjectInfo(Bg(), "del", "k");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(s3::kObjectNotFound));
}

// Listing ------------------------------------------------------------------

class Listing : public Layer {
 protected:
  static void SetUpTestSuite() {
    Layer::SetUpTestSuite();
    // A fatal failure in the base set-up returned from that function only. Without this check the
    // next line would dereference a network that never started.
    if (!g_.Ready()) return;
    auto& l = *g_->layer;
    ASSERT_TRUE(l.MakeBucketWithLocation(Bg(), "list", ""));
    // Each body is the key itself, so the size of an object equals the length of its name;
    // CheckPage relies on that.
    for (const auto& k : Keys()) {
      StringBody body(k);
      auto r = l.PutObject(Bg(), "list", k, body, {{"content-type", "text/plain"}});
      ASSERT_OK(r);
    }
  }
  // Ten keys, not in sorted order, so a listing that merely followed insertion order would fail
  // the sort checks.
  static std::vector<std::string> Keys() {
    return {"a.txt",
            "b/1",
            "b/2",
            "b/c/3",
            "photos/a.jpg",
            "photos/2019/b.jpg",
            "photos/2019/c.jpg",
            "z",
            "photos/2019/d/e.jpg",
            "photos/zz.png"};
  }

  // What a complete listing gave, in the order received, together with the number of pages it
  // took.
  struct Seen {
    std::vector<std::string> objects, prefixes;
    int pages = 0;
  };

  // Pages through a v1 listing with the markers the layer hands out.
  Seen PageV1(const std::string& prefix, const std::string& delimiter, int max,
              std::string marker = "") {
    Seen seen;
    for (;;) {
      auto r = L().ListObjects(Bg(), "list", prefix, marker, delimiter, max);
      EXPECT_OK(r);
      // The expectation above does not end the function, as fatal assertions need a void return
      // type. This line stops before the failed result is read.
      if (!r) return seen;
      seen.pages++;
      CheckPage(r->objects, r->prefixes, prefix);
      for (const auto& o : r->objects) seen.objects.push_back(o.name);
      for (const auto& p : r->prefixes) seen.prefixes.push_back(p);
      if (!r->is_truncated) return seen;
      EXPECT_TRUE(r->next_marker.starts_with(prefix)) << r->next_marker;
      // A marker that does not move would fetch the same page for ever.
      EXPECT_NE(r->next_marker, marker);
      marker = r->next_marker;
      // The bucket has ten keys, so even pages of one item stay far below 50; the bound turns an
      // endless listing into a failure.
      if (seen.pages > 50) {
        ADD_FAILURE() << "listing does not end";
        return seen;
      }
    }
  }

  // The v2 counterpart. It sends start_after with every request, also once a token exists, so
  // later pages have to continue from the token and not begin again after start_after.
  Seen PageV2(const std::string& prefix, const std::string& delimiter, int max,
              const std::string& start_after = "") {
    Seen seen;
    std::string token;
    for (;;) {
      auto r = L().ListObjectsV2(Bg(), "list", prefix, token, delimiter, max, false, start_after);
      EXPECT_OK(r);
      if (!r) return seen;
      EXPECT_EQ(r->continuation_token, token);
      seen.pages++;
      CheckPage(r->objects, r->prefixes, prefix);
      for (const auto& o : r->objects) seen.objects.push_back(o.name);
      for (const auto& p : r->prefixes) seen.prefixes.push_back(p);
      if (!r->is_truncated) return seen;
      EXPECT_EQ(r->next_continuation_token.find('\0'), std::string::npos);
      token = r->next_continuation_token;
      if (seen.pages > 50) {
        ADD_FAILURE() << "listing does not end";
        return seen;
      }
    }
  }

  // Holds for every single page whatever its size: objects and prefixes are each sorted, and each
  // object carries the data it was stored with.
  static void CheckPage(const std::vector<s3::ObjectInfo>& objects,
                        const std::vector<std::string>& prefixes, const std::string& prefix) {
    EXPECT_TRUE(std::is_sorted(objects.begin(), objects.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    EXPECT_TRUE(std::is_sorted(prefixes.begin(), prefixes.end()));
    for (const auto& o : objects) {
      EXPECT_TRUE(o.name.starts_with(prefix)) << o.name;
      EXPECT_EQ(o.bucket, "list");
      EXPECT_EQ(o.content_type, "text/plain");
      EXPECT_EQ(o.size, static_cast<int64_t>(o.name.size()));
    }
  }

  // Takes its argument by value, so callers keep their own order.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Listing, KeysPrefixesAndDelimiters) {
  struct Case {
    std::string prefix, delimiter;
    std::vector<std::string> objects, prefixes;
  };
  const Case cases[] = {
      {"", "", Sorted(Keys()), {}},
      {"", "/", {"a.txt", "z"}, {"b/", "photos/"}},
      {"photos/", "/", {"photos/a.jpg", "photos/zz.png"}, {"photos/2019/"}},
      // A plain string prefix: "photos" ends inside a name of the root.
      {"photos", "/", {}, {"photos/"}},
      {"photos/",
       "",
       {"photos/2019/b.jpg", "photos/2019/c.jpg", "photos/2019/d/e.jpg", "photos/a.jpg",
        "photos/zz.png"},
       {}},
      {"photos/2019/", "/", {"photos/2019/b.jpg", "photos/2019/c.jpg"}, {"photos/2019/d/"}},
      {"b/", "/", {"b/1", "b/2"}, {"b/c/"}},
      {"nothing/", "", {}, {}},
  };
  // Eight queries, four page sizes and two protocol versions make 64 full listings.
  for (const auto& c : cases) {
    for (int max : {1000, 1, 2, 3}) {
      for (bool v2 : {false, true}) {
        Seen s = v2 ? PageV2(c.prefix, c.delimiter, max) : PageV1(c.prefix, c.delimiter, max);
        // Each item exactly once, whatever the paging.
        EXPECT_EQ(Sorted(s.objects), c.objects) << c.prefix << "|" << c.delimiter << " " << max;
        EXPECT_EQ(Sorted(s.prefixes), c.prefixes) << c.prefix << "|" << c.delimiter << " " << max;
        // With room for 1000 items the ten keys must not be spread over more than one page.
        if (max == 1000) {
          EXPECT_EQ(s.pages, 1);
        }
      }
    }
  }
}

TEST_F(Listing, AnUnsupportedDelimiterFailsBeforeTheBucketIsOpened) {
  // For the bucket that does not exist the delimiter error must still win; a missing-bucket error
  // would mean the bucket was looked up first.
  for (const char* bucket : {"list", "no-such-bucket"}) {
    auto v1 = L().ListObjects(Bg(), bucket, "", "", ",", 10);
    ASSERT_FALSE(v1);
    EXPECT_TRUE(v1.error().Has(s3::kUnsupportedDelimiter)) << v1.error().Text();
    auto v2 = L().ListObjectsV2(Bg(), bucket, "", "", "|", 10, false, "");
    ASSERT_FALSE(v2);
    EXPECT_TRUE(v2.error().Has(s3::kUnsupportedDelimiter));
  }
}

TEST_F(Listing, MarkersAreFullKeys) {
  // Pages of one item each give the listing's order.
  Seen order = PageV1("photos/", "", 1);
  ASSERT_EQ(order.objects.size(), 5u);
  for (size_t i = 0; i < order.objects.size(); i++) {
    // A marker naming the i-th key continues right after it: the rest, in
    // any paging, v1 marker or v2 start-after alike.
    std::vector<std::string> rest(order.objects.begin() + i + 1, order.objects.end());
    EXPECT_EQ(Sorted(PageV1("photos/", "", 2, order.objects[i]).objects), Sorted(rest));
    EXPECT_EQ(Sorted(PageV2("photos/", "", 2, order.objects[i]).objects), Sorted(rest));
  }
  // Cursors outside the prefix: before every key lists all, after lists none.
  for (const char* before : {"a", "photos", "photos/"}) {
    // "a" and "photos" sort before the prefix and "photos/" equals it, so none of them may cost
    // the listing a key.
    EXPECT_EQ(PageV1("photos/", "", 1000, before).objects.size(), 5u) << before;
    EXPECT_EQ(PageV2("photos/", "", 1000, before).objects.size(), 5u) << before;
  }
  // "photos0" is the closest case: "0" is the byte right after "/", so it sorts behind every key
  // that starts with "photos/".
  for (const char* after : {"q", "photos0", "zzz"}) {
    auto r = L().ListObjects(Bg(), "list", "photos/", after, "", 1000);
    ASSERT_OK(r);
    EXPECT_TRUE(r->objects.empty()) << after;
    EXPECT_FALSE(r->is_truncated);
    EXPECT_TRUE(PageV2("photos/", "", 1000, after).objects.empty()) << after;
  }
}

TEST_F(Listing, V1NextMarkerIsTheLastItemsFullKey) {
  auto r = L().ListObjects(Bg(), "list", "photos/", "", "/", 1);
  ASSERT_OK(r);
  ASSERT_TRUE(r->is_truncated);
  // A page of one item holds either an object or a common prefix. If both lists were empty, at()
  // would throw.
  std::string only = r->objects.empty() ? r->prefixes.at(0) : r->objects.at(0).name;
  EXPECT_EQ(r->next_marker, only);
}

// Defaults and logging -----------------------------------------------------

TEST_F(Layer, FrameworkDefaultsAndLogging) {
  // The observer records from the debug level up, so an entry written at a low level would be
  // counted too.
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  auto layer = s3gw::LoggingLayer(g_->layer, logger);
  // The set-up goes through the bare layer and not the wrapped one, so it cannot add log entries
  // to the counts below.
  MakeBucket("logging");
  ASSERT_OK(Put("logging", "k", "0123456789"));

  auto missing = layer->GetObjectInfo(Bg(), "logging", "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(s3::kObjectNotFound));
  // A missing object is an ordinary answer and must not be logged.
  EXPECT_EQ(logs->Len(), 0u);

  io::DiscardWriter sink;
  // Ten bytes are stored and 5 + 6 = 11 goes one past the end.
  auto range = layer->GetObject(Bg(), "logging", "k", 5, 6, sink, "");
  ASSERT_FALSE(range);
  EXPECT_TRUE(range.error().Has(s3::kInvalidRange));
  // Fatal, because the next lines index the first entry.
  ASSERT_EQ(logs->Len(), 1u);
  EXPECT_EQ(logs->All()[0].message, "gateway error:");
  EXPECT_EQ(logs->All()[0].fields.at(0).str, range.error().Text());

  // The policy call has no implementation behind it; the wrapper passes the error on and logs it,
  // which makes two entries.
  auto policy = layer->GetBucketPolicy(Bg(), "logging");
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().Has(s3::kNotImplemented));
  EXPECT_EQ(logs->Len(), 2u);

  auto si = layer->StorageInfo(Bg());
  EXPECT_EQ(si.total, 0u);
  EXPECT_EQ(si.free, 0u);
  EXPECT_FALSE(layer->IsEncryptionSupported());
  EXPECT_FALSE(layer->IsNotificationSupported());
  EXPECT_TRUE(layer->Shutdown(Bg()));
  // The default answers and the shutdown succeed, so the count has not moved.
  EXPECT_EQ(logs->Len(), 2u);
}

}  // namespace
}  // namespace nyrda::s3gwtest
