// The gateway's bounds on the layer: reads of a key being written answer at
// once, writers wait a bounded time, a failed small PUT keeps the object it
// was to replace, a GET never serves another object than its head
// describes, and transfers and pending multipart uploads are bounded (idle
// uploads end with their threads).
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/stream/thread_limit_test.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

void ExpectSlowDown(const Error& err) { EXPECT_TRUE(err.Has(s3::kSlowDown)) << err.Text(); }
void ExpectNotFound(const Error& err) { EXPECT_TRUE(err.Has(s3::kObjectNotFound)) << err.Text(); }

class Bounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s3gw::Limits limits;
    limits.LockWait = 100ms;
    limits.MaxTransfers = 2;
    limits.MaxPendingUploads = 3;
    g_.Start([&] { return GatewayNet::Start(6, kSegmentSize, limits); });
    ASSERT_TRUE(g_.Ready());
    ASSERT_TRUE(g_->layer->MakeBucketWithLocation(Bg(), "bb", ""));
  }
  static void TearDownTestSuite() { g_.Stop(); }
  void SetUp() override { ASSERT_TRUE(g_.Ready()); }
  static s3::ObjectLayer& L() { return *g_->layer; }

  static Result<s3::ObjectInfo> Put(const std::string& k, const std::string& data) {
    StringBody body(data);
    return L().PutObject(Bg(), "bb", k, body, {});
  }
  static Result<std::string> Get(const std::string& k) {
    io::BytesWriter w;
    NY_RETURN_IF_ERROR(L().GetObject(Bg(), "bb", k, 0, -1, w, ""));
    return io::ToString(w.Data());
  }

  static inline testsupport::SuiteScoped<GatewayNet> g_;
};

TEST_F(Bounds, ReadsOfAKeyBeingWrittenAnswerNotFoundAtOnce) {
  ASSERT_OK(Put("busy", "old object"));
  ASSERT_OK(Put("src", "source"));
  // A body larger than a segment streams: the PUT holds the key while the
  // client is slow to send.
  const std::string fresh = Data(2 * kSegmentSize + 3, 1);
  GatedBody slow(fresh);
  auto put =
      std::async(std::launch::async, [&] { return L().PutObject(Bg(), "bb", "busy", slow, {}); });
  OpenAtExit opened(slow);
  slow.WaitEntered();

  auto info = L().GetObjectInfo(Bg(), "bb", "busy");
  ASSERT_FALSE(info);
  ExpectNotFound(info.error());
  auto got = Get("busy");
  ASSERT_FALSE(got);
  ExpectNotFound(got.error());
  auto copied = L().CopyObject(Bg(), "bb", "busy", "bb", "elsewhere", {});
  ASSERT_FALSE(copied);
  ExpectNotFound(copied.error());
  // Writers wait their bound, then answer 503 SlowDown.
  auto second = Put("busy", "second");
  ASSERT_FALSE(second);
  ExpectSlowDown(second.error());
  auto deleted = L().DeleteObject(Bg(), "bb", "busy");
  ASSERT_FALSE(deleted);
  ExpectSlowDown(deleted.error());
  auto onto = L().CopyObject(Bg(), "bb", "src", "bb", "busy", {});
  ASSERT_FALSE(onto);
  ExpectSlowDown(onto.error());

  slow.Open();
  ASSERT_OK(put.get());
  auto now = Get("busy");
  ASSERT_OK(now);
  EXPECT_TRUE(*now == fresh);
}

TEST_F(Bounds, ASmallBodyIsReceivedBeforeTheKeyIsTaken) {
  ASSERT_OK(Put("small", "old object"));
  GatedBody slow("new object");
  auto put =
      std::async(std::launch::async, [&] { return L().PutObject(Bg(), "bb", "small", slow, {}); });
  OpenAtExit opened(slow);
  slow.WaitEntered();
  // The old object is still there, and readable, while the body comes.
  auto got = Get("small");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "old object");
  slow.Open();
  ASSERT_OK(put.get());
  EXPECT_EQ(*Get("small"), "new object");
}

TEST_F(Bounds, AWriterWaitsForAReaderAtMostItsBound) {
  const std::string old = Data(kSegmentSize + 100, 2);
  ASSERT_OK(Put("read", old));
  GatedWriter reader;
  auto get = std::async(std::launch::async,
                        [&] { return L().GetObject(Bg(), "bb", "read", 0, -1, reader, ""); });
  OpenAtExit opened(reader);
  reader.WaitEntered();
  auto put = Put("read", "new");
  ASSERT_FALSE(put);
  ExpectSlowDown(put.error());
  auto deleted = L().DeleteObject(Bg(), "bb", "read");
  ASSERT_FALSE(deleted);
  ExpectSlowDown(deleted.error());
  // Other readers are still welcome.
  auto info = L().GetObjectInfo(Bg(), "bb", "read");
  ASSERT_OK(info);
  // A multipart upload's task gives up as well; its parts say so.
  auto id = L().NewMultipartUpload(Bg(), "bb", "read", {});
  ASSERT_OK(id);
  StringBody part("part");
  auto p = L().PutObjectPart(Bg(), "bb", "read", *id, 1, part);
  ASSERT_FALSE(p);
  // SlowDown while the task that gave up is ending, NoSuchUpload after.
  EXPECT_TRUE(p.error().Has(s3::kSlowDown) || p.error().Has(s3::kInvalidUploadID))
      << p.error().Text();

  reader.Open();
  ASSERT_OK(get.get());
  EXPECT_EQ(reader.Written(), old.size());
  auto still = Get("read");
  ASSERT_OK(still);
  EXPECT_TRUE(*still == old);
}

// A PUT whose body fails its checks at the end (cut off, a wrong
// Content-MD5 or payload hash) keeps the object it was to replace when the
// body is at most one segment of known size; a larger or unsized body is
// streamed, and its failure loses the old object.
TEST_F(Bounds, AFailedSmallPutKeepsTheOldObject) {
  const Error bad("the body does not match its digest");
  struct Case {
    std::string name;
    size_t size;
    bool sized;
    bool kept;
  };
  const Case cases[] = {
      {"empty", 0, true, true},
      {"one-byte", 1, true, true},
      {"one-segment", kSegmentSize, true, true},
      {"above-a-segment", kSegmentSize + 1, true, false},
      {"unsized", 10, false, false},
  };
  for (const auto& c : cases) {
    const std::string key = "keep-" + c.name;
    const std::string old = Data(3 * kSegmentSize, 3);
    ASSERT_OK(Put(key, old));
    GatedBody body(Data(c.size, 4), bad, c.sized);
    body.Open();
    auto put = L().PutObject(Bg(), "bb", key, body, {});
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().Is(bad)) << c.name << ": " << put.error().Text();
    auto got = Get(key);
    EXPECT_EQ(bool(got), c.kept) << c.name;
    if (c.kept && got) {
      EXPECT_TRUE(*got == old) << c.name;
    }
    if (!c.kept && !got) ExpectNotFound(got.error());
  }
}

// The framework makes a GET's head from GetObjectInfo and then calls
// GetObject; an object replaced or deleted in between is not served under
// that head: the GET fails before its first byte.
TEST_F(Bounds, AGetWhoseObjectChangedAfterItsHeadFailsBeforeItsFirstByte) {
  ASSERT_OK(Put("changing", "first version"));
  auto head = L().GetObjectInfo(Bg(), "bb", "changing");
  ASSERT_OK(head);
  {
    io::BytesWriter w;
    ASSERT_OK(L().GetObject(s3::WithHeadInfo(Bg(), *head), "bb", "changing", 0, -1, w, ""));
    EXPECT_EQ(io::ToString(w.Data()), "first version");
  }
  ASSERT_OK(Put("changing", "second, longer version"));
  {
    io::BytesWriter w;
    auto st = L().GetObject(s3::WithHeadInfo(Bg(), *head), "bb", "changing", 0, -1, w, "");
    ASSERT_FALSE(st);
    ExpectSlowDown(st.error());
    EXPECT_TRUE(w.Data().empty());
  }
  ASSERT_OK(Put("changing", "first version"));  // same size and bytes, a new object
  {
    io::BytesWriter w;
    auto st = L().GetObject(s3::WithHeadInfo(Bg(), *head), "bb", "changing", 0, 5, w, "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(w.Data().empty());
  }
  ASSERT_OK(L().DeleteObject(Bg(), "bb", "changing"));
  {
    io::BytesWriter w;
    auto st = L().GetObject(s3::WithHeadInfo(Bg(), *head), "bb", "changing", 0, -1, w, "");
    ASSERT_FALSE(st);
    ExpectNotFound(st.error());
    EXPECT_TRUE(w.Data().empty());
  }
}

TEST_F(Bounds, TransfersPastTheBoundAnswerSlowDown) {
  ASSERT_OK(Put("t1", Data(100, 5)));
  ASSERT_OK(Put("t2", Data(100, 6)));
  GatedWriter r1, r2;
  auto g1 = std::async(std::launch::async,
                       [&] { return L().GetObject(Bg(), "bb", "t1", 0, -1, r1, ""); });
  auto g2 = std::async(std::launch::async,
                       [&] { return L().GetObject(Bg(), "bb", "t2", 0, -1, r2, ""); });
  OpenAtExit opened1(r1), opened2(r2);
  r1.WaitEntered();
  r2.WaitEntered();
  auto get = Get("t1");
  ASSERT_FALSE(get);
  ExpectSlowDown(get.error());
  auto put = Put("t3", "x");
  ASSERT_FALSE(put);
  ExpectSlowDown(put.error());
  auto copy = L().CopyObject(Bg(), "bb", "t1", "bb", "t4", {});
  ASSERT_FALSE(copy);
  ExpectSlowDown(copy.error());
  r1.Open();
  r2.Open();
  ASSERT_OK(g1.get());
  ASSERT_OK(g2.get());
  ASSERT_OK(Put("t3", "x"));
}

TEST_F(Bounds, PendingUploadsPastTheCapAnswerSlowDown) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto id = L().NewMultipartUpload(Bg(), "bb", "cap" + std::to_string(i), {});
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  auto over = L().NewMultipartUpload(Bg(), "bb", "cap3", {});
  ASSERT_FALSE(over);
  ExpectSlowDown(over.error());
  // A new upload to a key with a pending one replaces it: no more pending.
  auto replacing = L().NewMultipartUpload(Bg(), "bb", "cap0", {});
  ASSERT_OK(replacing);
  ids[0] = *replacing;
  ASSERT_OK(L().AbortMultipartUpload(Bg(), "bb", "cap1", ids[1]));
  auto room = L().NewMultipartUpload(Bg(), "bb", "cap3", {});
  ASSERT_OK(room);
  ASSERT_OK(L().AbortMultipartUpload(Bg(), "bb", "cap3", *room));
  ASSERT_OK(L().AbortMultipartUpload(Bg(), "bb", "cap0", ids[0]));
  ASSERT_OK(L().AbortMultipartUpload(Bg(), "bb", "cap2", ids[2]));
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Uploads that receive no part end after the idle time, and with them their
// threads; their IDs answer 404 NoSuchUpload. An upload whose part is being
// read is not idle.
TEST(IdleUploads, EndAfterTheIdleTimeWithTheirThreads) {
  s3gw::Limits limits;
  limits.UploadIdleTime = 2s;
  auto g = GatewayNet::Start(6, kSegmentSize, limits);
  ASSERT_OK(g);
  auto& layer = *(*g)->layer;
  ASSERT_OK(layer.MakeBucketWithLocation(Bg(), "idle", ""));
  auto& tasks = monitor::Package("pkg/s3gw").FuncNamed("UploadTask");
  const size_t before = Threads();
  constexpr int kIdle = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kIdle; i++) {
    auto id = layer.NewMultipartUpload(Bg(), "idle", "k" + std::to_string(i), {});
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  auto busy = layer.NewMultipartUpload(Bg(), "idle", "busy", {});
  ASSERT_OK(busy);
  GatedBody part(Data(kSegmentSize + 7, 8));
  auto sent = std::async(std::launch::async,
                         [&] { return layer.PutObjectPart(Bg(), "idle", "busy", *busy, 1, part); });
  OpenAtExit opened(part);
  part.WaitEntered();
  while (tasks.Stats().current < kIdle + 1) std::this_thread::yield();
  const size_t peak = Threads();
  EXPECT_GE(peak, before + kIdle);

  // Only the upload whose part is being read is left.
  while (tasks.Stats().current > 1) std::this_thread::yield();
  EXPECT_LE(Threads(), peak - kIdle);
  for (int i = 0; i < kIdle; i++) {
    StringBody body("late");
    auto r = layer.PutObjectPart(Bg(), "idle", "k" + std::to_string(i), ids[i], 1, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Has(s3::kInvalidUploadID)) << r.error().Text();
    auto done = layer.CompleteMultipartUpload(Bg(), "idle", "k" + std::to_string(i), ids[i], {});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Has(s3::kInvalidUploadID)) << done.error().Text();
  }
  part.Open();
  ASSERT_OK(sent.get());
  auto done = layer.CompleteMultipartUpload(Bg(), "idle", "busy", *busy, {});
  ASSERT_OK(done);
  EXPECT_EQ(done->size, static_cast<int64_t>(kSegmentSize + 7));
}

// A thread the system refuses answers 503 SlowDown, never an abort: the
// upload task of a new multipart upload (which then leaves no registry
// entry behind), and the upload of a PUT or the piece reads of a GET when
// they need a thread the data path's workers cannot lend. The test
// network runs in this process and is limited too: when its satellite is
// the one refused a thread, the request fails with the satellite's
// ResourceExhausted instead, which is as good (no abort either).
TEST(ThreadsDeathTest, ARefusedThreadAnswersSlowDown) {
#if defined(__SANITIZE_ADDRESS__)
  // The address-space limit that refuses the threads also starves the
  // sanitizer's own allocator and its error report, which then hangs.
  GTEST_SKIP() << "needs an address-space limit the sanitizer cannot run under";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto g = GatewayNet::Start();
        if (!g) _exit(2);
        auto& layer = *(*g)->layer;
        if (!layer.MakeBucketWithLocation(Bg(), "th", "")) _exit(3);
        const std::string data = Data(3 * kSegmentSize + 1, 9);
        StringBody first(data);
        if (!layer.PutObject(Bg(), "th", "old", first, {})) _exit(4);
        constexpr int kResourceExhausted = 8;
        bool ok = true;
        auto refused = [&](const char* step, const Error& err) {
          if (err.Has(s3::kSlowDown) || err.Code() == kResourceExhausted) return;
          fprintf(stderr, "%s: %s\n", step, err.Text().c_str());
          ok = false;
        };
        {
          stream::ThreadLimit limit(size_t{6} << 20);
          auto id = layer.NewMultipartUpload(Bg(), "th", "mp", {});
          if (id) {
            ok = false;
          } else {
            refused("multipart", id.error());
          }
          StringBody body(Data(3 * kSegmentSize + 1, 10));
          // The data path runs its tasks on worker threads it already has,
          // so a PUT or GET may need no new thread and succeed; one that
          // does need one is refused as above.
          auto put = layer.PutObject(Bg(), "th", "new", body, {});
          if (!put) refused("put", put.error());
          io::BytesWriter w;
          auto get = layer.GetObject(Bg(), "th", "old", 0, -1, w, "");
          if (!get) {
            refused("get", get.error());
          } else if (io::ToString(w.Data()) != data) {
            fprintf(stderr, "get: wrong bytes\n");
            ok = false;
          }
        }
        // With threads again, the key takes a new upload at once, and the
        // failed one is nowhere.
        auto id = layer.NewMultipartUpload(Bg(), "th", "mp", {});
        if (!id) _exit(5);
        if (*id != "Upload1") {
          // Upload1 was registered before its task was refused.
          auto failed = layer.CompleteMultipartUpload(Bg(), "th", "mp", "Upload1", {});
          ok = ok && !failed && failed.error().Has(s3::kInvalidUploadID);
        }
        ok = ok && layer.AbortMultipartUpload(Bg(), "th", "mp", *id);
        io::BytesWriter w;
        ok = ok && layer.GetObject(Bg(), "th", "old", 0, -1, w, "") &&
             io::ToString(w.Data()) == data;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nyrda::s3gwtest
