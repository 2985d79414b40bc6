// The gateway's error class and the translation of client-library errors
// into the S3 framework's answers.
//
// convertError tests, in this order: "no bucket specified" -> invalid bucket
// name {bucket}; "bucket not found" -> bucket not found {bucket}; "no path
// specified" -> invalid object name {bucket, object}; "object not found" ->
// object not found {bucket, object}. Every other error passes unchanged.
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

}  // namespace nyrda::s3gw
