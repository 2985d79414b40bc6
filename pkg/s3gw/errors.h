// The gateway's error class and the translation of client-library errors
// into the S3 framework's answers.
//
// convertError tests, in this order: "no bucket specified" -> invalid bucket
// name {bucket}; "bucket not found" -> bucket not found {bucket}; "no path
// specified" -> invalid object name {bucket, object}; "object not found" ->
// object not found {bucket, object}. Then the satellite's own answers, read
// from the RPC status code of the first failure of the satellite client
// (class "metainfo error") inside the error; a storage node's status never
// counts here:
//   - INVALID_ARGUMENT, OUT_OF_RANGE (the satellite found the request
//     invalid) -> 400 InvalidArgument whose message is the satellite's
//     description;
//   - UNAVAILABLE, DEADLINE_EXCEEDED (the satellite cannot be reached, or did
//     not answer within the connection's deadline) -> 503 ServiceUnavailable,
//     which S3 clients retry; its reason, for the log, is the whole error.
// Every other error passes unchanged (and answers 500): among them
// FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAUTHENTICATED and INTERNAL,
// which tell of the satellite's state or the gateway's configuration rather
// than of the client's request.
//
// Thread safety: plain functions over immutable values.
#pragma once

#include <string_view>

#include "platform/errs/errs.h"

namespace nyrda::s3gw {

// The class of the gateway's own errors (the multipart upload's among them).
inline constexpr ErrorClass Error("Nyrda Gateway error");

nyrda::Error convertError(const nyrda::Error& err, std::string_view bucket,
                          std::string_view object);
// Ok passes unchanged.
Status convertError(const Status& s, std::string_view bucket, std::string_view object);
// A value passes unchanged; a failure is translated as above.
template <typename T>
Result<T> converted(Result<T> r, std::string_view bucket, std::string_view object) {
  if (r) return r;
  return Unexpected(convertError(r.error(), bucket, object));
}

}  // namespace nyrda::s3gw
