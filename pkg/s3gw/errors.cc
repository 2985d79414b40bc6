/*
 * Turns a client-library error into the S3 error to answer with. convertError tries the four
 * library classes first, then has satelliteFailure search the error and chooses by the RPC code
 * found, with satelliteReason supplying the text of a 400. The order of the tests decides when an
 * error fits several.
 */
#include "pkg/s3gw/errors.h"

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "pkg/nyrda/errors.h"
#include "platform/s3/errors.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::s3gw {
namespace {

// The first failure of the satellite client inside err, through wrapping
// and combination.
std::optional<nyrda::Error> satelliteFailure(const nyrda::Error& err) {
  // Depth first: the error itself, its cause, then its parts in order. A storage node's
  // UNAVAILABLE combined with a satellite's INVALID_ARGUMENT yields the latter, as the node's part
  // holds no error of this class.
  if (err.Class() == &metainfo::Error) return err;
  if (auto cause = err.Cause()) return satelliteFailure(*cause);
  for (const auto& part : err.Parts()) {
    if (auto found = satelliteFailure(part)) return found;
  }
  return std::nullopt;
}

// What the satellite said: the description of its RPC status ("rpc error:
// code = <Code> desc = <description>"), else the failure's own message.
std::string satelliteReason(const nyrda::Error& failure) {
  const std::string& text = failure.Message();
  constexpr std::string_view kRPC = "rpc error: code = ";
  constexpr std::string_view kDesc = " desc = ";
  if (text.starts_with(kRPC)) {
    // The first separator ends the code, so a later one stays in the description: "rpc error: code
    // = OutOfRange desc = path too long" gives "path too long".
    if (auto at = text.find(kDesc); at != std::string::npos) return text.substr(at + kDesc.size());
  }
  return text;
}

}  // namespace

nyrda::Error convertError(const nyrda::Error& err, std::string_view bucket,
                          std::string_view object) {
  if (err.Has(ErrNoBucket)) return s3::BucketNameInvalid(bucket);
  if (err.Has(ErrBucketNotFound)) return s3::BucketNotFound(bucket);
  if (err.Has(ErrNoPath)) return s3::ObjectNameInvalid(bucket, object);
  if (err.Has(ErrObjectNotFound)) return s3::ObjectNotFound(bucket, object);
  if (auto failure = satelliteFailure(err)) {
    // A failure without a code is read as OK, which reaches the default and leaves the error
    // unchanged.
    switch (grpc::StatusCode(failure->Code().value_or(int(grpc::StatusCode::OK)))) {
      case grpc::StatusCode::INVALID_ARGUMENT:
      case grpc::StatusCode::OUT_OF_RANGE:
        return s3::InvalidArgument(satelliteReason(*failure));
      case grpc::StatusCode::UNAVAILABLE:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        return s3::ServiceUnavailable(err.Text());
      default:
        break;
    }
  }
  return err;
}

Status convertError(const Status& s, std::string_view bucket, std::string_view object) {
  if (s) return s;
  return Unexpected(convertError(s.error(), bucket, object));
}

}  // namespace nyrda::s3gw
