// Multipart uploads on the object layer itself (bodies that cannot be
// shared, so each part's request also waits until its body is let go).
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/s3gw/errors.h"
#include "platform/digest/digest.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

Context Bg() { return Context::Background(); }

// Waits until n part requests are inside the layer.
void WaitPartsInside(int64_t n) {
  // Inside the stream, waiting to be read: not only arrived at the layer.
  auto& f = monitor::Package("pkg/s3gw").FuncNamed("PartWait");
  while (f.Stats().current < n) std::this_thread::yield();
}

// Waits until no upload task runs.
void WaitUploadTasksEnded() {
  // Returns at once when no task is running, so call it after the operations that start or abort
  // uploads.
  auto& f = monitor::Package("pkg/s3gw").FuncNamed("UploadTask");
  while (f.Stats().current > 0) std::this_thread::yield();
}

// A part released because its upload was taken away answers 404
// NoSuchUpload (clients do not retry it), with the reason in its text.
void ExpectGone(const Error& err, const std::string& reason) {
  EXPECT_TRUE(err.Has(s3::kInvalidUploadID)) << err.Text();
  EXPECT_TRUE(err.Has(s3gw::Error)) << err.Text();
  EXPECT_NE(err.Text().find(reason), std::string::npos) << err.Text();
}

class MultipartLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_.Start([&] { return GatewayNet::Start(); });
    ASSERT_TRUE(g_.Ready());
    ASSERT_TRUE(g_->layer->MakeBucketWithLocation(Bg(), "mp", ""));
  }
  static void TearDownTestSuite() { g_.Stop(); }
  void SetUp() override { ASSERT_TRUE(g_.Ready()); }
  s3::ObjectLayer& L() { return *g_->layer; }

  std::string Begin(const std::string& key, const s3::Metadata& md = {}) {
    auto id = L().NewMultipartUpload(Bg(), "mp", key, md);
    EXPECT_OK(id);
    return id ? *id : "";
  }
  std::future<Result<s3::PartInfo>> Part(const std::string& key, const std::string& id, int n,
                                         std::string data) {
    return std::async(std::launch::async, [this, key, id, n, data] {
      StringBody body(data);
      return L().PutObjectPart(Bg(), "mp", key, id, n, body);
    });
  }
  Result<std::string> Get(const std::string& key) {
    io::BytesWriter w;
    NY_RETURN_IF_ERROR(L().GetObject(Bg(), "mp", key, 0, -1, w, ""));
    return io::ToString(w.Data());
  }

  static inline testsupport::SuiteScoped<GatewayNet> g_;
};

TEST_F(MultipartLayer, PartsOutOfOrderArriveNumberedAndJoinInIDOrder) {
  const std::string id = Begin("ooo", {{"content-type", "video/mp4"}, {"m", "v"}});
  const std::string p1 = Data(kSegmentSize + 3, 1), p2 = Data(5000, 2), p3 = Data(7, 3);
  auto f3 = Part("ooo", id, 3, p3);
  WaitPartsInside(1);
  auto f1 = Part("ooo", id, 1, p1);
  auto r1 = f1.get();
  ASSERT_OK(r1);
  auto f2 = Part("ooo", id, 2, p2);
  auto r2 = f2.get();
  auto r3 = f3.get();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r3->part_number, 0);
  EXPECT_EQ(r1->part_number, 1);
  EXPECT_EQ(r2->part_number, 2);
  EXPECT_EQ(r1->size, static_cast<int64_t>(p1.size()));

  auto parts = L().ListObjectParts(Bg(), "mp", "ooo", id, 0, 100);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->parts.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(parts->parts[i].part_number, i);
  EXPECT_EQ(parts->user_defined, (s3::Metadata{{"content-type", "video/mp4"}, {"m", "v"}}));

  // The client's part list is not looked at.
  auto info = L().CompleteMultipartUpload(Bg(), "mp", "ooo", id, {{9, "x"}});
  ASSERT_OK(info);
  EXPECT_EQ(info->content_type, "video/mp4");
  EXPECT_EQ(info->user_defined, (s3::Metadata{{"m", "v"}}));
  EXPECT_TRUE(*Get("ooo") == p1 + p2 + p3);
  auto gone = L().ListObjectParts(Bg(), "mp", "ooo", id, 0, 100);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(s3gw::Error));
  EXPECT_TRUE(gone.error().Has(s3::kInvalidUploadID));
}

TEST_F(MultipartLayer, ThePartsUpToTheFirstGapMakeTheObject) {
  const std::string id = Begin("gap");
  ASSERT_TRUE(Part("gap", id, 1, "one").get());
  ASSERT_TRUE(Part("gap", id, 2, "two").get());
  auto f4 = Part("gap", id, 4, "four");
  WaitPartsInside(1);
  auto info = L().CompleteMultipartUpload(Bg(), "mp", "gap", id, {});
  ASSERT_OK(info);
  EXPECT_EQ(*Get("gap"), "onetwo");
  // The part beyond the gap is released with an error, not held for ever.
  auto r4 = f4.get();
  ASSERT_FALSE(r4);
  EXPECT_TRUE(r4.error().Has(s3gw::Error));
}

// Once part 1 is read, the next ID is 2 and anything lower is refused without waiting: 1 as a
// repeat, 0 as an ID below the range.
TEST_F(MultipartLayer, PartIDsAlreadyReadAreRefused) {
  const std::string id = Begin("again");
  ASSERT_TRUE(Part("again", id, 1, "one").get());
  for (auto [n, text] : {std::pair{1, "part 1 already uploaded, next part ID is 2"},
                         std::pair{0, "part 0 already uploaded, next part ID is 2"}}) {
    auto r = Part("again", id, n, "x").get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Has(s3gw::Error));
    EXPECT_EQ(r.error().Message(), text);
  }
  ASSERT_TRUE(L().AbortMultipartUpload(Bg(), "mp", "again", id));
}

// Tries an ID that was never given out and a real ID used with the wrong key. Both count as an
// invalid upload ID, and the message tells them apart.
TEST_F(MultipartLayer, UnknownAndMismatchedIDs) {
  const std::string id = Begin("ids");
  struct Case {
    std::string object, id, message;
  };
  const Case cases[] = {
      {"ids", "Upload999999", "pending upload \"Upload999999\" missing"},
      {"other", id, fmt::format("pending upload \"{}\" bucket/object name mismatch", id)},
  };
  for (const auto& c : cases) {
    auto r = Part(c.object, c.id, 1, "x").get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Has(s3::kInvalidUploadID));
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << r.error().Text();
    EXPECT_FALSE(L().ListObjectParts(Bg(), "mp", c.object, c.id, 0, 10));
    EXPECT_FALSE(L().CompleteMultipartUpload(Bg(), "mp", c.object, c.id, {}));
    EXPECT_FALSE(L().AbortMultipartUpload(Bg(), "mp", c.object, c.id));
  }
  // This abort succeeds only if the mismatched calls above left the real upload pending.
  ASSERT_TRUE(L().AbortMultipartUpload(Bg(), "mp", "ids", id));
}

TEST_F(MultipartLayer, ListingPartsWithMarkersAndMaximum) {
  const std::string id = Begin("list");
  for (int n = 1; n <= 3; n++) ASSERT_TRUE(Part("list", id, n, std::string(n, 'x')).get());
  struct Case {
    int marker, max;
    std::vector<int> numbers;
    bool truncated;
    int next;
  };
  const Case cases[] = {
      {0, 10, {0, 1, 2}, false, 0}, {1, 10, {1, 2}, false, 0}, {2, 1, {2}, false, 0},
      {9, 10, {2}, false, 0},       {0, 0, {}, true, 0},       {0, 2, {0, 1}, true, 2},
      {1, 1, {1}, true, 2},
  };
  for (const auto& c : cases) {
    auto r = L().ListObjectParts(Bg(), "mp", "list", id, c.marker, c.max);
    ASSERT_TRUE(r);
    std::vector<int> got;
    for (const auto& p : r->parts) got.push_back(p.part_number);
    EXPECT_EQ(got, c.numbers) << c.marker << "/" << c.max;
    EXPECT_EQ(r->is_truncated, c.truncated) << c.marker << "/" << c.max;
    if (c.truncated) {
      EXPECT_EQ(r->next_part_number_marker, c.next);
    }
    EXPECT_EQ(r->part_number_marker, c.marker);
    EXPECT_EQ(r->max_parts, c.max);
    EXPECT_EQ(r->upload_id, id);
  }
  ASSERT_TRUE(L().AbortMultipartUpload(Bg(), "mp", "list", id));
}

TEST_F(MultipartLayer, AbortWithoutPartsAndWithWaitingParts) {
  const std::string id = Begin("abort");
  ASSERT_TRUE(L().AbortMultipartUpload(Bg(), "mp", "abort", id));
  EXPECT_FALSE(L().ListObjectParts(Bg(), "mp", "abort", id, 0, 1));

  const std::string id2 = Begin("abort");
  auto f2 = Part("abort", id2, 2, "two");
  WaitPartsInside(1);
  ASSERT_TRUE(L().AbortMultipartUpload(Bg(), "mp", "abort", id2));
  auto r2 = f2.get();
  ASSERT_FALSE(r2);
  ExpectGone(r2.error(), "abort");
  auto obj = L().GetObjectInfo(Bg(), "mp", "abort");
  ASSERT_FALSE(obj);
  EXPECT_TRUE(obj.error().Has(s3::kObjectNotFound));
}

// Aborting does not bring back the object that the upload had begun to replace.
TEST_F(MultipartLayer, AnExistingObjectIsGoneOnceTheUploadWrites) {
  StringBody body("old object");
  ASSERT_TRUE(L().PutObject(Bg(), "mp", "over", body, {}));
  const std::string id = Begin("over");
  ASSERT_TRUE(Part("over", id, 1, "x").get());
  ASSERT_TRUE(L().AbortMultipartUpload(Bg(), "mp", "over", id));
  auto obj = L().GetObjectInfo(Bg(), "mp", "over");
  ASSERT_FALSE(obj);
  EXPECT_TRUE(obj.error().Has(s3::kObjectNotFound));
}

TEST_F(MultipartLayer, ANewerUploadToTheSameKeyAbortsTheOlder) {
  const std::string first = Begin("twice");
  ASSERT_TRUE(Part("twice", first, 1, Data(kSegmentSize + 1, 1)).get());
  auto waiting = Part("twice", first, 3, "three");
  WaitPartsInside(1);
  const std::string second = Begin("twice");
  EXPECT_NE(first, second);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  ExpectGone(w.error(), "aborted by another upload to the same location");
  auto old = Part("twice", first, 2, "two").get();
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().Text().find(fmt::format("pending upload \"{}\" missing", first)),
            std::string::npos);
  const std::string data = Data(2 * kSegmentSize + 9, 5);
  ASSERT_TRUE(Part("twice", second, 1, data).get());
  ASSERT_TRUE(L().CompleteMultipartUpload(Bg(), "mp", "twice", second, {}));
  EXPECT_TRUE(*Get("twice") == data);
}

TEST_F(MultipartLayer, PutAndDeleteAbortAPendingUpload) {
  for (bool put : {true, false}) {
    const std::string id = Begin("writer");
    auto waiting = Part("writer", id, 2, "two");
    WaitPartsInside(1);
    if (put) {
      StringBody body("plain put");
      ASSERT_TRUE(L().PutObject(Bg(), "mp", "writer", body, {}));
      EXPECT_EQ(*Get("writer"), "plain put");
    } else {
      auto st = L().DeleteObject(Bg(), "mp", "writer");
      EXPECT_TRUE(st || st.error().Has(s3::kObjectNotFound));
    }
    auto w = waiting.get();
    ASSERT_FALSE(w);
    ExpectGone(w.error(), "aborted by another upload to the same location");
    EXPECT_FALSE(L().CompleteMultipartUpload(Bg(), "mp", "writer", id, {}));
  }
}

TEST_F(MultipartLayer, AnUploadAbortedBeforeItWritesLeavesTheNewerObjectAlone) {
  // A read holds the key, so the upload's task cannot start writing; a PUT
  // aborts the upload and waits as well. Whichever gets the key first, the
  // aborted task must not delete what the PUT stored.
  for (int i = 0; i < 12; i++) {
    StringBody old("old object");
    ASSERT_TRUE(L().PutObject(Bg(), "mp", "late", old, {}));
    GatedWriter reader;
    std::thread get([&] { EXPECT_TRUE(L().GetObject(Bg(), "mp", "late", 0, -1, reader, "")); });
    reader.WaitEntered();
    const std::string id = Begin("late");
    const std::string fresh = fmt::format("newer object {}", i);
    std::thread put([&] {
      StringBody body(fresh);
      EXPECT_TRUE(L().PutObject(Bg(), "mp", "late", body, {}));
    });
    while (monitor::Package("pkg/s3gw").FuncNamed("PutObject").Stats().current == 0) {
      std::this_thread::yield();
    }
    reader.Open();
    get.join();
    put.join();
    WaitUploadTasksEnded();
    auto got = Get("late");
    ASSERT_OK(got);
    EXPECT_EQ(*got, fresh);
    EXPECT_FALSE(L().CompleteMultipartUpload(Bg(), "mp", "late", id, {}));
  }
}

TEST_F(MultipartLayer, DeletingTheBucketEndsItsPendingUploads) {
  // The upload has already committed segments when the bucket goes: they
  // must go with it, not come back with a new bucket of the same name.
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "mp-gone", ""));
  auto id = L().NewMultipartUpload(Bg(), "mp-gone", "k", {});
  ASSERT_OK(id);
  {
    StringBody body(Data(3 * kSegmentSize + 5, 8));
    ASSERT_TRUE(L().PutObjectPart(Bg(), "mp-gone", "k", *id, 1, body));
  }
  auto waiting = std::async(std::launch::async, [&] {
    StringBody body("three");
    return L().PutObjectPart(Bg(), "mp-gone", "k", *id, 3, body);
  });
  WaitPartsInside(1);
  auto deleted = L().DeleteBucket(Bg(), "mp-gone");
  ASSERT_OK(deleted);
  auto done = L().CompleteMultipartUpload(Bg(), "mp-gone", "k", *id, {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Has(s3::kInvalidUploadID)) << done.error().Text();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  ExpectGone(w.error(), "the bucket is being deleted");
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "mp-gone", ""));
  auto obj = L().GetObjectInfo(Bg(), "mp-gone", "k");
  ASSERT_FALSE(obj);
  EXPECT_TRUE(obj.error().Has(s3::kObjectNotFound)) << obj.error().Text();
  ASSERT_TRUE(L().DeleteBucket(Bg(), "mp-gone"));
}

// A client that lost the answer of its completion sends it again: the same
// upload gives the same answer, and the object's ETag is the one HEAD shows.
TEST_F(MultipartLayer, ARepeatedCompletionGetsTheSameAnswer) {
  const std::string id = Begin("done-twice");
  const std::string data = Data(kSegmentSize + 11, 4);
  ASSERT_TRUE(Part("done-twice", id, 1, data).get());
  auto first = L().CompleteMultipartUpload(Bg(), "mp", "done-twice", id, {{1, "x"}});
  ASSERT_OK(first);
  auto again = L().CompleteMultipartUpload(Bg(), "mp", "done-twice", id, {{1, "x"}});
  ASSERT_OK(again);
  EXPECT_EQ(again->size, first->size);
  EXPECT_EQ(again->mod_time, first->mod_time);
  EXPECT_EQ(again->etag, first->etag);
  auto head = L().GetObjectInfo(Bg(), "mp", "done-twice");
  ASSERT_TRUE(head);
  EXPECT_EQ(first->etag, head->etag);
  EXPECT_EQ(head->etag, "");
  EXPECT_EQ(head->size, static_cast<int64_t>(data.size()));
  // Everything else about the upload is over.
  auto late = Part("done-twice", id, 2, "x").get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Has(s3::kInvalidUploadID));
  EXPECT_FALSE(L().AbortMultipartUpload(Bg(), "mp", "done-twice", id));
  // Not for another key.
  auto other = L().CompleteMultipartUpload(Bg(), "mp", "elsewhere", id, {});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Has(s3::kInvalidUploadID));
}

// Part ETags are the MD5 of the bytes the stream read, the same in the
// part's answer and in the part listing; a part sent again after it was read
// gets its first answer when its bytes are the same, else the refusal.
TEST_F(MultipartLayer, APartSentAgainWithTheSameBytesGetsTheSameAnswer) {
  const std::string id = Begin("retry");
  const std::string one = Data(kSegmentSize + 5, 9);
  auto first = Part("retry", id, 1, one).get();
  ASSERT_OK(first);
  EXPECT_EQ(first->etag, digest::HexMD5(one));
  ASSERT_TRUE(Part("retry", id, 2, "two").get());
  auto same = Part("retry", id, 1, one).get();
  ASSERT_OK(same);
  EXPECT_EQ(same->etag, first->etag);
  EXPECT_EQ(same->part_number, first->part_number);
  EXPECT_EQ(same->size, first->size);
  EXPECT_EQ(same->last_modified, first->last_modified);
  for (const std::string& other : {std::string("other bytes"), one.substr(1), one + "x"}) {
    auto r = Part("retry", id, 1, other).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "part 1 already uploaded, next part ID is 3");
  }
  auto parts = L().ListObjectParts(Bg(), "mp", "retry", id, 0, 10);
  ASSERT_TRUE(parts);
  ASSERT_GE(parts->parts.size(), 2u);
  EXPECT_EQ(parts->parts[0].etag, first->etag);
  EXPECT_EQ(parts->parts[1].etag, digest::HexMD5("two"));
  auto done = L().CompleteMultipartUpload(Bg(), "mp", "retry", id, {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->etag, "");
  EXPECT_TRUE(*Get("retry") == one + "two");
}

}  // namespace
}  // namespace nyrda::s3gwtest
