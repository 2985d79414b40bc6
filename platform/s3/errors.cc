/*
 * Defines the error classes an object layer answers with and the functions that build an error of
 * each class. The class decides which S3 answer an error gets, and the message carries the
 * details, such as the bucket and object or the range. Callers recognise an error by its class
 * with Has, not by its text, with one exception: the size in an InvalidRange message is read back
 * for a response header.
 */
#include "platform/s3/errors.h"

#include <fmt/format.h>

namespace nyrda::s3 {

// constinit guarantees initialisation at compile time, so code that runs during static
// initialisation elsewhere can already use these classes.
constinit const ErrorClass kBucketNotFound("Bucket not found");
constinit const ErrorClass kBucketNameInvalid("Bucket name invalid");
constinit const ErrorClass kBucketNotEmpty("Bucket not empty");
constinit const ErrorClass kBucketAlreadyExists("Bucket exists");
constinit const ErrorClass kObjectNotFound("Object not found");
constinit const ErrorClass kObjectNameInvalid("Object name invalid");
constinit const ErrorClass kInvalidRange("The requested range is not satisfiable");
constinit const ErrorClass kUnsupportedDelimiter("delimiter is not supported");
constinit const ErrorClass kNotImplemented("Not Implemented");
constinit const ErrorClass kInvalidUploadID("Invalid upload id");
constinit const ErrorClass kInvalidPart("Invalid part");
constinit const ErrorClass kSlowDown("Slow down");
constinit const ErrorClass kServiceUnavailable("Service unavailable");
constinit const ErrorClass kInvalidArgumentError("Invalid argument");

namespace {
// An empty object name leaves out the slash as well: ("b", "") gives "b" and ("b", "o") gives
// "b/o".
std::string Where(std::string_view bucket, std::string_view object) {
  if (object.empty()) return std::string(bucket);
  return fmt::format("{}/{}", bucket, object);
}
}  // namespace

Error BucketNotFound(std::string_view b, std::string_view o) {
  return kBucketNotFound.New(Where(b, o));
}
Error BucketNameInvalid(std::string_view b, std::string_view o) {
  return kBucketNameInvalid.New(Where(b, o));
}
Error BucketNotEmpty(std::string_view b, std::string_view o) {
  return kBucketNotEmpty.New(Where(b, o));
}
Error BucketAlreadyExists(std::string_view b, std::string_view o) {
  return kBucketAlreadyExists.New(Where(b, o));
}
Error ObjectNotFound(std::string_view b, std::string_view o) {
  return kObjectNotFound.New(Where(b, o));
}
Error ObjectNameInvalid(std::string_view b, std::string_view o) {
  return kObjectNameInvalid.New(Where(b, o));
}
Error InvalidRange(int64_t begin, int64_t end, int64_t size) {
  return kInvalidRange.Newf("{}-{}/{}", begin, end, size);
}
// The quotes keep an empty or blank delimiter visible in the message.
Error UnsupportedDelimiter(std::string_view d) { return kUnsupportedDelimiter.Newf("'{}'", d); }
Error NotImplemented() { return kNotImplemented.New(); }
Error InvalidUploadID(std::string_view b, std::string_view o, std::string_view id) {
  return kInvalidUploadID.Newf("{} ({})", id, Where(b, o));
}
Error InvalidPart(std::string_view b, std::string_view o, int part) {
  return kInvalidPart.Newf("{} ({})", part, Where(b, o));
}

Error SlowDown(std::string_view reason) { return kSlowDown.New(reason); }
Error ServiceUnavailable(std::string_view reason) { return kServiceUnavailable.New(reason); }
Error InvalidArgument(std::string_view reason) { return kInvalidArgumentError.New(reason); }

// Has also looks inside wrapped and combined errors, so a combination counts as soon as one of its
// parts is of these classes. InvalidUploadID and InvalidPart name a bucket and object too, but are
// not included.
bool IsBucketObjectError(const Error& e) {
  return e.Has(kBucketNotFound) || e.Has(kBucketNameInvalid) || e.Has(kBucketNotEmpty) ||
         e.Has(kBucketAlreadyExists) || e.Has(kObjectNotFound) || e.Has(kObjectNameInvalid);
}

}  // namespace nyrda::s3
