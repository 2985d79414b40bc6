// convertError: the four library classes in their order, everything else
// unchanged.
#include "pkg/s3gw/errors.h"

#include <gtest/gtest.h>

#include "pkg/nyrda/errors.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {
namespace {

TEST(ConvertError, RowsInOrder) {
  struct Case {
    nyrda::Error in;
    const ErrorClass* want;  // nullptr: unchanged
    std::string text;
  };
  const nyrda::Error other("connection refused");
  const Case cases[] = {
      {ErrNoBucket.New(), &s3::kBucketNameInvalid, "Bucket name invalid: b"},
      {ErrBucketNotFound.New(), &s3::kBucketNotFound, "Bucket not found: b"},
      {ErrNoPath.New(), &s3::kObjectNameInvalid, "Object name invalid: b/o"},
      {ErrObjectNotFound.New(), &s3::kObjectNotFound, "Object not found: b/o"},
      // Wrapped and combined library errors are found as well.
      {ErrObjectNotFound.Wrap(nyrda::Error("gone")), &s3::kObjectNotFound,
       "Object not found: b/o"},
      // The earlier row wins when an error carries two classes.
      {errs::CombineErrors({ErrObjectNotFound.New(), ErrBucketNotFound.New()}),
       &s3::kBucketNotFound, "Bucket not found: b"},
      {errs::CombineErrors({ErrNoPath.New(), ErrNoBucket.New()}), &s3::kBucketNameInvalid,
       "Bucket name invalid: b"},
      {other, nullptr, "connection refused"},
  };
  for (const auto& c : cases) {
    nyrda::Error out = convertError(c.in, "b", "o");
    if (c.want) {
      EXPECT_TRUE(out.Has(*c.want)) << c.in.Text();
    } else {
      EXPECT_TRUE(out.SameAs(c.in)) << c.in.Text();
    }
    EXPECT_EQ(out.Text(), c.text);
  }
  EXPECT_TRUE(convertError(Status(Ok()), "b", "o"));
}

TEST(ConvertError, BucketRowsIgnoreTheObject) {
  EXPECT_EQ(convertError(ErrBucketNotFound.New(), "b", "").Text(), "Bucket not found: b");
  EXPECT_EQ(convertError(ErrObjectNotFound.New(), "b", "").Text(), "Object not found: b");
}

}  // namespace
}  // namespace nyrda::s3gw
