// The errors the REST API answers itself, and the table that turns any error
// into S3's answer (HTTP status, error code, message).
//
// Every class of the object layer (errors.h), of the request checks (auth)
// and of this file has one row; anything else answers 500 InternalError.
//
// Thread safety: the classes and the table are immutable.
#pragma once

#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace nyrda::s3::api {

// Request errors the server itself answers (class text = S3 code).
extern const ErrorClass kMalformedXML;
extern const ErrorClass kEntityTooLarge;
extern const ErrorClass kInvalidPartOrder;
extern const ErrorClass kPreconditionFailed;
extern const ErrorClass kMethodNotAllowed;
extern const ErrorClass kInvalidArgument;
extern const ErrorClass kInvalidRequest;
extern const ErrorClass kMissingContentLength;
extern const ErrorClass kInvalidPartNumber;

// An error of the given class with the given message.
Error Fail(const ErrorClass& cls, std::string_view msg = {});

struct S3Error {
  int status;
  std::string code;
  std::string message;
};

// The answer for an error.
S3Error ToS3Error(const Error& e);

}  // namespace nyrda::s3::api
