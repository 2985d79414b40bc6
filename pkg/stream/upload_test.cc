/*
 * Runs uploads against an in-memory fake store and checks both what the store ends up holding and
 * which error the caller sees. Each case makes a Fixture, changes its store or stream if it needs
 * to, and only then calls Start, because the upload's task begins at once. The upload is then
 * ended by Close, Abort or destruction. The store's fields are read only after that, when the task
 * has been joined, so the test needs no locking of its own to read them.
 */
#include "pkg/stream/upload.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/stream/errors.h"
#include "pkg/stream/fake_store_test.h"
#include "pkg/stream/thread.h"
#include "pkg/stream/thread_limit_test.h"

namespace nyrda::stream {
namespace {

// Sets each field that the first test looks for in the store, so one lost on the way shows. Bucket
// name, a slash and the path give the fake store's key, "photos/a/b.jpg".
Object PhotoObject() {
  Object obj;
  obj.Bucket.Name = "photos";
  obj.Bucket.PathCipher = SecretBox;
  obj.Path = "a/b.jpg";
  obj.ContentType = "image/jpeg";
  obj.Metadata = {{"color", "red"}};
  obj.Expires = Time::Date(2030, 1, 2);
  return obj;
}

// The upload shares store and stream with the test, so both can still be inspected once the upload
// is gone. Replacing stream has an effect only before Start, which passes on the pointer held at
// that moment.
struct Fixture {
  std::shared_ptr<FakeStreams> store = std::make_shared<FakeStreams>();
  std::shared_ptr<FixedStream> stream = std::make_shared<FixedStream>(PhotoObject());
  std::unique_ptr<Upload> Start() { return NewUpload(Context::Background(), stream, store); }
};

// A failed write comes back as the error, so the caller decides whether it ends the test; a short
// count is recorded as a failure here but does not stop it.
Status WriteText(Upload& up, std::string_view text) {
  auto n = up.Write(io::AsBytes(text));
  if (!n) return std::unexpected(n.error());
  EXPECT_EQ(*n, text.size());
  return Ok();
}

// The two writes must arrive as one unbroken body in call order: "hello " and "world" make the
// eleven bytes checked below.
TEST(Upload, CommitsWhatWasWrittenWithTheObjectsRecord) {
  Fixture f;
  auto up = f.Start();
  ASSERT_TRUE(WriteText(*up, "hello "));
  ASSERT_TRUE(WriteText(*up, "world"));
  ASSERT_TRUE(up->Close());

  // The key's presence is asserted before the lookup, because operator[] would otherwise insert an
  // empty object and hide that nothing was stored.
  ASSERT_EQ(f.store->objects.count("photos/a/b.jpg"), 1u);
  const auto& stored = f.store->objects["photos/a/b.jpg"];
  EXPECT_EQ(stored.data, "hello world");
  EXPECT_EQ(stored.pathCipher, SecretBox);
  EXPECT_EQ(stored.expiration, Time::Date(2030, 1, 2));
  ::objects::SerializableMeta meta;
  // Content type and user-defined pairs reach the store as one serialized message, so they are
  // decoded before they are compared; cipher and expiration are separate values.
  ASSERT_TRUE(pb::Unmarshal(stored.metadata, &meta));
  EXPECT_EQ(meta.content_type(), "image/jpeg");
  ASSERT_EQ(meta.user_defined().size(), 1u);
  EXPECT_EQ(meta.user_defined().at("color"), "red");
}

// Ending the data before any Write is still a normal end, so the put runs once and commits an
// object with no bytes.
TEST(Upload, ZeroBytesEndsThePutWithAnEmptyBody) {
  Fixture f;
  auto up = f.Start();
  ASSERT_TRUE(up->Close());
  EXPECT_EQ(f.store->puts, 1);
  ASSERT_EQ(f.store->objects.count("photos/a/b.jpg"), 1u);
  EXPECT_EQ(f.store->objects["photos/a/b.jpg"].data, "");
}

TEST(Upload, CloseOfAnEmptyUploadGivesTheStoresResult) {
  Fixture f;
  // Set before Start, since the task may reach the store before the next line of the test runs.
  // With no Write made, Close is the first call that can report this error.
  f.store->putError = errs::Error("satellite says no");
  auto up = f.Start();
  auto closed = up->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "satellite says no");
}

// Every operation after the first Close or Abort answers "already closed"
// and waits for nothing.
TEST(Upload, AfterTheEnd) {
  struct Row {
    const char* name;
    bool abortFirst;
  };
  for (const Row& row : {Row{"after Close", false}, Row{"after Abort", true}}) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto up = f.Start();
    ASSERT_TRUE(WriteText(*up, "data"));
    if (row.abortFirst) {
      // The first Abort returns an error even when it works, as it gives the result of the put it
      // made fail. It differs from ErrAlreadyClosed, which the calls below must get.
      ASSERT_FALSE(up->Abort(errs::Error("source failed")));
    } else {
      ASSERT_TRUE(up->Close());
    }
    // Taken after the first end has joined the task; the same count at the bottom shows that no
    // later call led to another finished put.
    const int puts = f.store->putsDone;

    auto n = up->Write(io::AsBytes("more"));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrAlreadyClosed()));
    EXPECT_EQ(n.error().Text(), "stream error: already closed");
    auto again = up->Close();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrAlreadyClosed()));
    auto abort = up->Abort(errs::Error("late"));
    ASSERT_FALSE(abort);
    EXPECT_TRUE(abort.error().Is(ErrAlreadyClosed()));
    EXPECT_EQ(f.store->putsDone, puts);
  }
}

TEST(Upload, StoreFailureReachesTheNextWriteAndClose) {
  Fixture f;
  f.store->putError = errs::Error("segment error: node refused");
  // Equal to the length of the first write, so that one is taken whole and succeeds, and the
  // second is the one that must fail.
  f.store->failAfter = 5;
  auto up = f.Start();
  ASSERT_TRUE(WriteText(*up, "12345"));
  // The store stops reading after five bytes; this write is met by its
  // failure, whether the store failed before or while it waited.
  auto n = up->Write(io::AsBytes("67890"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "segment error: node refused");
  // A failed Write does not count as the end of the upload: Close still gives the store's error
  // here, not ErrAlreadyClosed.
  auto closed = up->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "segment error: node refused");
  EXPECT_TRUE(f.store->objects.empty());
}

TEST(Upload, AbortFailsThePutWithTheFailure) {
  Fixture f;
  auto up = f.Start();
  ASSERT_TRUE(WriteText(*up, "partial"));
  const errs::Error failure("client went away");
  auto aborted = up->Abort(failure);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Is(failure));
  ASSERT_TRUE(f.store->putResult.has_value());
  EXPECT_TRUE(f.store->putResult->Is(failure));
  // Shows that the seven bytes had reached the store, so the empty object map comes from the abort
  // and not from data that never arrived.
  EXPECT_EQ(f.store->readBeforeEnd, "partial");
  EXPECT_TRUE(f.store->objects.empty());
}

// An upload dropped without Close or Abort ends its data with a failure, so
// the store commits nothing, and its task has ended when the destructor
// returns.
TEST(Upload, DestroyedWithoutCloseAbortsAndJoins) {
  Fixture f;
  {
    // The inner block ends the upload's life while the fixture lives on.
    auto up = f.Start();
    ASSERT_TRUE(WriteText(*up, "half of it"));
  }
  // Checked at once, without waiting: the put can be counted here for certain only because the
  // destructor joined the task.
  EXPECT_EQ(f.store->putsDone, 1);
  ASSERT_TRUE(f.store->putResult.has_value());
  EXPECT_TRUE(f.store->putResult->Is(ErrAbandoned()));
  EXPECT_EQ(f.store->putResult->Text(), "stream error: upload abandoned");
  EXPECT_TRUE(f.store->objects.empty());
}

TEST(Upload, ContentTypeThatDoesNotEncodeFailsBeforeTheStore) {
  Fixture f;
  Object obj = PhotoObject();
  // Neither byte can occur in UTF-8, which a protobuf string field requires, so encoding the
  // metadata fails and the put is never started.
  obj.ContentType = "\xff\xfe";
  f.stream = std::make_shared<FixedStream>(obj);
  auto up = f.Start();
  auto n = up->Write(io::AsBytes("x"));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Has(pb::ErrProto)) << n.error().Text();
  auto closed = up->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Has(pb::ErrProto));
  EXPECT_EQ(f.store->puts, 0);
}

// A refused upload task fails the upload (its first Write and its Close say
// why) instead of aborting the process.
TEST(UploadDeathTest, ARefusedTaskFailsTheUploadNotTheProcess) {
  // In this style the child process runs the test binary anew, so it does not inherit a process
  // that other tests may have left with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child tells its outcome through the exit code, 0 when both calls failed with ErrThread and
  // nothing was stored; a crash would not give that code.
  EXPECT_EXIT(
      {
        Fixture f;
        ThreadLimit limit;
        auto up = f.Start();
        auto w = up->Write(io::AsBytes(std::string_view("data")));
        Status closed = up->Close();
        limit.Lift();
        const bool ok = !w && w.error().Has(ErrThread) && !closed &&
                        closed.error().Has(ErrThread) && f.store->objects.empty();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nyrda::stream
