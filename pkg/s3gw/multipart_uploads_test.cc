// The registry of pending multipart uploads.
#include "pkg/s3gw/multipart_uploads.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/s3gw/errors.h"

namespace nyrda::s3gw {
namespace {

// The counter belongs to the registry, not to a bucket or location: "o1" in bucket "c" gets
// Upload3, while a second registry starts again at Upload1.
TEST(MultipartUploads, IDsCountFromUpload1) {
  auto reg = NewMultipartUploads();
  EXPECT_EQ((*reg->Create("b", "o1", {}))->ID, "Upload1");
  EXPECT_EQ((*reg->Create("b", "o2", {}))->ID, "Upload2");
  EXPECT_EQ((*reg->Create("c", "o1", {}))->ID, "Upload3");
  EXPECT_EQ((*NewMultipartUploads()->Create("b", "o1", {}))->ID, "Upload1");
}

TEST(MultipartUploads, LookupsCheckTheIDAndTheLocation) {
  auto reg = NewMultipartUploads();
  auto up = *reg->Create("b", "o", {{"content-type", "text/plain"}, {"k", "v"}});
  EXPECT_EQ(up->Metadata.at("k"), "v");
  // Compares pointers: Get hands out the registered record itself, not a copy of it.
  EXPECT_EQ(*reg->Get("b", "o", "Upload1"), up);

  struct Case {
    std::string bucket, object, id, text;
  };
  // The first case has the right location but an unknown ID; the other two have a known ID and
  // differ in just the object or just the bucket.
  const Case cases[] = {
      {"b", "o", "Upload9", "Nyrda Gateway error: pending upload \"Upload9\" missing"},
      {"b", "other", "Upload1",
       "Nyrda Gateway error: pending upload \"Upload1\" bucket/object name mismatch"},
      {"c", "o", "Upload1",
       "Nyrda Gateway error: pending upload \"Upload1\" bucket/object name mismatch"},
  };
  for (const auto& c : cases) {
    using Lookup = Result<std::shared_ptr<MultipartUpload>> (MultipartUploads::*)(
        const std::string&, const std::string&, const std::string&);
    // Get and Remove have the same signature and share their checks, so each case runs through
    // both and must give the same text.
    for (Lookup op : {Lookup(&MultipartUploads::Get), Lookup(&MultipartUploads::Remove)}) {
      auto r = ((*reg).*op)(c.bucket, c.object, c.id);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Has(Error));
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  // Succeeds only because the failed Removes above left the upload registered.
  EXPECT_EQ(*reg->Remove("b", "o", "Upload1"), up);
  auto gone = reg->Get("b", "o", "Upload1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Nyrda Gateway error: pending upload \"Upload1\" missing");
  reg->RemoveByID("Upload1");  // nothing left: no effect
}

// Three uploads, two of them to b/o: the third Create must abort the first and leave the one to
// b/p alone.
TEST(MultipartUploads, ANewUploadAbortsOlderOnesToTheSameLocation) {
  auto reg = NewMultipartUploads();
  auto first = *reg->Create("b", "o", {});
  auto elsewhere = *reg->Create("b", "p", {});
  auto second = *reg->Create("b", "o", {});
  ASSERT_TRUE(first->Stream->Err());
  EXPECT_EQ(first->Stream->Err()->Text(),
            "Nyrda Gateway error: aborted by another upload to the same location");
  EXPECT_FALSE(elsewhere->Stream->Err());
  EXPECT_FALSE(second->Stream->Err());
  // The aborted upload is already out of the registry, though its record lives on through first
  // and the replaced list.
  EXPECT_FALSE(reg->Get("b", "o", first->ID));
  auto replaced = second->TakeReplaced();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0], first);
  // The first call emptied the list.
  EXPECT_TRUE(second->TakeReplaced().empty());
}

TEST(MultipartUploads, AbortAtTakesEveryUploadOfTheLocation) {
  auto reg = NewMultipartUploads();
  auto up = *reg->Create("b", "o", {});
  auto other = *reg->Create("b", "p", {});
  auto err = Error.New("aborted by another upload to the same location");
  auto taken = reg->AbortAt("b", "o", err);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(up->Stream->Err()->SameAs(err));
  EXPECT_FALSE(reg->Get("b", "o", up->ID));
  EXPECT_TRUE(reg->Get("b", "p", other->ID));
  // A repeated abort finds nothing pending and returns an empty list.
  EXPECT_TRUE(reg->AbortAt("b", "o", err).empty());
}

TEST(MultipartUploads, AbortInTakesEveryUploadOfTheBucket) {
  auto reg = NewMultipartUploads();
  auto o = *reg->Create("b", "o", {});
  auto p = *reg->Create("b", "p", {});
  // Shares the object name "o" with an upload in bucket "b", so it survives only if the bucket
  // alone decides.
  auto other = *reg->Create("c", "o", {});
  auto err = Error.New("the bucket is being deleted");
  auto taken = reg->AbortIn("b", err);
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& up : {o, p}) {
    EXPECT_TRUE(up->Stream->Err()->SameAs(err));
    EXPECT_FALSE(reg->Get("b", up->Object, up->ID));
  }
  EXPECT_FALSE(other->Stream->Err());
  EXPECT_TRUE(reg->Get("c", "o", other->ID));
  EXPECT_TRUE(reg->AbortIn("b", err).empty());
}

TEST(MultipartUpload, ResultIsPostedOnceAndSeenByEveryWaiter) {
  MultipartUpload up("Upload1", "b", "o", {});
  s3::ObjectInfo info;
  info.name = "o";
  // Both posts come from one thread, so complete is certain to be first and fail must be ignored.
  std::thread poster([&] {
    up.complete(info);
    up.fail(nyrda::Error("late"));
  });
  auto a = up.Wait();
  // After the join the late fail has surely run, so the second Wait shows that it did not replace
  // the result. The first Wait may return before or after that call.
  poster.join();
  auto b = up.Wait();
  EXPECT_FALSE(a.Error);
  EXPECT_FALSE(b.Error);
  EXPECT_EQ(b.Info.name, "o");
}

TEST(MultipartUpload, CompletedPartsAreCopiedInArrivalOrder) {
  MultipartUpload up("Upload1", "b", "o", {});
  // Part 2 is added before part 0, so an implementation that sorted by number would fail the check
  // on parts[0].
  up.addCompletedPart({2, {}, "e2", 5});
  up.addCompletedPart({0, {}, "e0", 7});
  auto parts = up.getCompletedParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].part_number, 2);
  // Clearing the returned vector must not touch the upload's own list.
  parts.clear();
  EXPECT_EQ(up.getCompletedParts().size(), 2u);
}

}  // namespace
}  // namespace nyrda::s3gw
