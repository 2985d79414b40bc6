// convertError: the four library classes in their order, the satellite's
// answers by their RPC status code, everything else unchanged.
#include "pkg/s3gw/errors.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "pkg/nyrda/errors.h"
#include "pkg/pb/rpc.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "platform/s3/api_errors.h"
#include "platform/s3/errors.h"
#include "storage/storage.h"
#include "uplink/metainfo/metainfo.h"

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
      {ErrObjectNotFound.Wrap(nyrda::Error("gone")), &s3::kObjectNotFound, "Object not found: b/o"},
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

// A satellite that finds the request invalid answers 4xx with its reason;
// one that cannot be reached answers 503, which clients retry. Only the
// satellite client's failures count: a storage node's status of the same
// code is one piece among many and stays a plain error.
TEST(ConvertError, SatelliteAnswersByStatusCode) {
  using grpc::StatusCode;
  auto satellite = [](StatusCode code, std::string_view desc) {
    return segments::Error.Wrap(metainfo::Error.Wrap(pb::RPCError(code, desc)));
  };
  auto node = [](StatusCode code) {
    return segments::Error.Wrap(ec::Error.Wrap(pb::RPCError(code, "node says no")));
  };
  struct Case {
    std::string name;
    nyrda::Error in;
    int status;  // of the S3 answer; 500 for an error passed unchanged
    std::string code, message;
  };
  const std::string unreachable = "failed to connect to all addresses";
  const Case cases[] = {
      {"invalid argument",
       satellite(StatusCode::INVALID_ARGUMENT,
                 "satellite error: invalid max encrypted segment size"),
       400, "InvalidArgument", "satellite error: invalid max encrypted segment size"},
      {"out of range", satellite(StatusCode::OUT_OF_RANGE, "path too long"), 400, "InvalidArgument",
       "path too long"},
      {"unavailable", satellite(StatusCode::UNAVAILABLE, unreachable), 503, "ServiceUnavailable",
       ""},
      {"connect deadline", satellite(StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"),
       503, "ServiceUnavailable", ""},
      // A read whose pointer lookup failed wraps the satellite's error in the
      // "key not found" class only for NOT_FOUND; other codes stay as they are.
      {"unavailable without the segment class",
       metainfo::Error.Wrap(pb::RPCError(StatusCode::UNAVAILABLE, unreachable)), 503,
       "ServiceUnavailable", ""},
      {"the satellite's part of a combination",
       errs::CombineErrors(
           {node(StatusCode::UNAVAILABLE), satellite(StatusCode::INVALID_ARGUMENT, "bad bucket")}),
       400, "InvalidArgument", "bad bucket"},
      {"a message not in the RPC form", metainfo::Error.Wrap(nyrda::Error("refused").WithCode(3)),
       400, "InvalidArgument", "refused"},
      {"node unavailable", node(StatusCode::UNAVAILABLE), 500, "InternalError", ""},
      {"node out of range", node(StatusCode::OUT_OF_RANGE), 500, "InternalError", ""},
      {"node invalid argument", node(StatusCode::INVALID_ARGUMENT), 500, "InternalError", ""},
      {"failed precondition", satellite(StatusCode::FAILED_PRECONDITION, "x"), 500, "InternalError",
       ""},
      {"resource exhausted", satellite(StatusCode::RESOURCE_EXHAUSTED, "not enough storage nodes"),
       500, "InternalError", ""},
      {"unauthenticated", satellite(StatusCode::UNAUTHENTICATED, "invalid API credentials"), 500,
       "InternalError", ""},
      {"internal", satellite(StatusCode::INTERNAL, "x"), 500, "InternalError", ""},
      {"not found",
       storage::ErrKeyNotFound.Wrap(pb::RPCError(StatusCode::NOT_FOUND, "segment not found")), 500,
       "InternalError", ""},
      {"no code", metainfo::Error.New("original limit 0 of the commit is empty"), 500,
       "InternalError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nyrda::Error out = convertError(c.in, "b", "o");
    auto answer = s3::api::ToS3Error(out);
    EXPECT_EQ(answer.status, c.status) << out.Text();
    EXPECT_EQ(answer.code, c.code);
    if (c.status == 500) {
      EXPECT_TRUE(out.SameAs(c.in)) << out.Text();
    } else if (c.status == 400) {
      EXPECT_EQ(answer.message, c.message);
    } else {
      // The log keeps the whole story of an outage.
      EXPECT_NE(out.Text().find(c.in.Text()), std::string::npos) << out.Text();
    }
  }
}

// A library class still wins over the satellite's code.
TEST(ConvertError, LibraryClassesComeFirst) {
  auto in = ErrObjectNotFound.Wrap(
      metainfo::Error.Wrap(pb::RPCError(grpc::StatusCode::UNAVAILABLE, "x")));
  EXPECT_TRUE(convertError(in, "b", "o").Has(s3::kObjectNotFound));
}

}  // namespace
}  // namespace nyrda::s3gw
