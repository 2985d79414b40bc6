// The S3 framework's error values.
//
// An object layer answers with these; the framework turns each into its S3
// error document (code, message, HTTP status). Every other error answers 500
// InternalError. Each value is an nyrda::Error of one class below, tested
// with Has (which sees through wrapping and combination):
//
//   BucketNotFound      404 NoSuchBucket          {bucket, object}
//   BucketNameInvalid   400 InvalidBucketName     {bucket, object}
//   BucketNotEmpty      409 BucketNotEmpty        {bucket, object}
//   BucketAlreadyExists 409 BucketAlreadyOwnedByYou {bucket, object}
//   ObjectNotFound      404 NoSuchKey             {bucket, object}
//   ObjectNameInvalid   400 InvalidObjectName     {bucket, object}
//   InvalidRange        416 InvalidRange          {begin, end, size}
//   UnsupportedDelimiter 501 NotImplemented       {delimiter}
//   NotImplemented      501 NotImplemented        {}
//   InvalidUploadID     404 NoSuchUpload          {bucket, object, upload ID}
//   InvalidPart         400 InvalidPart           {bucket, object, part number}
//   SlowDown            503 SlowDown              {reason}
//   ServiceUnavailable  503 ServiceUnavailable    {reason}
//   InvalidArgument     400 InvalidArgument       {reason, which is the answer's message}
//
// InvalidUploadID and InvalidPart are offered to layers that keep multipart
// uploads of their own; a layer that uses other errors for these cases
// answers 500. SlowDown tells a client to back off and retry (a lock or a
// resource the layer bounds is busy); ServiceUnavailable, that a service the
// layer depends on cannot be reached now; both answers are retried by S3
// clients. Their reason is for the log; the answer carries S3's own message.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace nyrda::s3 {

extern const ErrorClass kBucketNotFound;        // "Bucket not found"
extern const ErrorClass kBucketNameInvalid;     // "Bucket name invalid"
extern const ErrorClass kBucketNotEmpty;        // "Bucket not empty"
extern const ErrorClass kBucketAlreadyExists;   // "Bucket exists"
extern const ErrorClass kObjectNotFound;        // "Object not found"
extern const ErrorClass kObjectNameInvalid;     // "Object name invalid"
extern const ErrorClass kInvalidRange;          // "The requested range is not satisfiable"
extern const ErrorClass kUnsupportedDelimiter;  // "delimiter is not supported"
extern const ErrorClass kNotImplemented;        // "Not Implemented"
extern const ErrorClass kInvalidUploadID;       // "Invalid upload id"
extern const ErrorClass kInvalidPart;           // "Invalid part"
extern const ErrorClass kSlowDown;              // "Slow down"
extern const ErrorClass kServiceUnavailable;    // "Service unavailable"
extern const ErrorClass kInvalidArgumentError;  // "Invalid argument"

// The messages read "<bucket>" or "<bucket>/<object>".
Error BucketNotFound(std::string_view bucket, std::string_view object = {});
Error BucketNameInvalid(std::string_view bucket, std::string_view object = {});
Error BucketNotEmpty(std::string_view bucket, std::string_view object = {});
Error BucketAlreadyExists(std::string_view bucket, std::string_view object = {});
Error ObjectNotFound(std::string_view bucket, std::string_view object);
Error ObjectNameInvalid(std::string_view bucket, std::string_view object);
Error InvalidRange(int64_t begin, int64_t end, int64_t size);
Error UnsupportedDelimiter(std::string_view delimiter);
Error NotImplemented();
Error InvalidUploadID(std::string_view bucket, std::string_view object, std::string_view upload_id);
Error InvalidPart(std::string_view bucket, std::string_view object, int part_number);
Error SlowDown(std::string_view reason);
Error ServiceUnavailable(std::string_view reason);
Error InvalidArgument(std::string_view reason);

// True for the six records made of a bucket and an object name (the ordinary
// S3 answers of a layer, which a logging wrapper does not log).
bool IsBucketObjectError(const Error& err);

}  // namespace nyrda::s3
