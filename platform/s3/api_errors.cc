/*
 * Turns an internal error into the status, code and message an S3 client receives. ToS3Error tries
 * three sources in turn: its own table of error classes, the auth package's lookup, then the HTTP
 * timeout error. The first match decides, and a generic 500 is left for the rest. The classes
 * defined at the top are the ones request handling raises through Fail, and they come back here as
 * table rows.
 */
#include "platform/s3/api_errors.h"

#include "platform/http/server.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/errors.h"

namespace nyrda::s3::api {

// constinit makes the compiler reject an initialiser that would have to run at start-up, so these
// classes are ready before any dynamic initialisation in other files. The extern declarations in
// the header give them external linkage, which a const at namespace scope would otherwise lack.
constinit const ErrorClass kMalformedXML("MalformedXML");
constinit const ErrorClass kEntityTooLarge("EntityTooLarge");
constinit const ErrorClass kInvalidPartOrder("InvalidPartOrder");
constinit const ErrorClass kPreconditionFailed("PreconditionFailed");
constinit const ErrorClass kMethodNotAllowed("MethodNotAllowed");
constinit const ErrorClass kInvalidArgument("InvalidArgument");
constinit const ErrorClass kInvalidRequest("InvalidRequest");
constinit const ErrorClass kMissingContentLength("MissingContentLength");
constinit const ErrorClass kInvalidPartNumber("InvalidPartNumber");

Error Fail(const ErrorClass& cls, std::string_view msg) { return cls.New(msg); }

// An error class added without a row here falls through to the final 500, so a client's mistake
// would be reported as a server failure.
S3Error ToS3Error(const Error& e) {
  struct Row {
    const ErrorClass* cls;
    int status;
    const char* code;
    // Empty where the client should read the error's own text instead of a fixed sentence.
    const char* message;
  };
  // Codes are not unique: kUnsupportedDelimiter and kNotImplemented both answer NotImplemented, so
  // a code cannot be traced back to one class.
  static const Row rows[] = {
      {&kBucketNotFound, 404, "NoSuchBucket", "The specified bucket does not exist"},
      {&kBucketNameInvalid, 400, "InvalidBucketName", "The specified bucket is not valid."},
      {&kBucketNotEmpty, 409, "BucketNotEmpty", "The bucket you tried to delete is not empty"},
      {&kBucketAlreadyExists, 409, "BucketAlreadyOwnedByYou",
       "Your previous request to create the named bucket succeeded and you already own it."},
      {&kObjectNotFound, 404, "NoSuchKey", "The specified key does not exist."},
      {&kObjectNameInvalid, 400, "InvalidObjectName",
       "Object name contains unsupported characters."},
      {&kInvalidRange, 416, "InvalidRange", "The requested range is not satisfiable"},
      {&kUnsupportedDelimiter, 501, "NotImplemented",
       "A header you provided implies functionality that is not implemented"},
      {&kNotImplemented, 501, "NotImplemented",
       "A header you provided implies functionality that is not implemented"},
      {&kInvalidUploadID, 404, "NoSuchUpload",
       "The specified multipart upload does not exist. The upload ID may be invalid, or the upload "
       "may have been aborted or completed."},
      {&kMalformedXML, 400, "MalformedXML",
       "The XML you provided was not well-formed or did not validate against our published "
       "schema."},
      {&kEntityTooLarge, 400, "EntityTooLarge",
       "Your proposed upload exceeds the maximum allowed object size."},
      {&kSlowDown, 503, "SlowDown", "Please reduce your request rate."},
      {&kServiceUnavailable, 503, "ServiceUnavailable", "Please reduce your request rate."},
      {&kInvalidArgumentError, 400, "InvalidArgument", ""},
      {&kInvalidPart, 400, "InvalidPart", "One or more of the specified parts could not be found."},
      {&kInvalidPartOrder, 400, "InvalidPartOrder",
       "The list of parts was not in ascending order. The parts list must be specified in order by "
       "part number."},
      {&kPreconditionFailed, 412, "PreconditionFailed",
       "At least one of the pre-conditions you specified did not hold"},
      {&kMethodNotAllowed, 405, "MethodNotAllowed",
       "The specified method is not allowed against this resource."},
      {&kInvalidArgument, 400, "InvalidArgument", ""},
      {&kInvalidRequest, 400, "InvalidRequest", ""},
      {&kMissingContentLength, 411, "MissingContentLength",
       "You must provide the Content-Length HTTP header."},
      {&kInvalidPartNumber, 416, "InvalidPartNumber",
       "The requested partnumber is not satisfiable"},
      // Broken chunked framing, or a chunk extension or trailer section over
      // its cap: the client's fault.
      {&http::kMalformedBody, 400, "InvalidRequest",
       "The chunked transfer coding of the request body is malformed or too large."},
  };
  // Rows are tried from the top, so an error that matched two classes would get the earlier row's
  // answer.
  for (const auto& r : rows) {
    if (e.Has(*r.cls)) {
      std::string msg = r.message;
      // Only rows with an empty message get here, such as kInvalidArgument. The error's own
      // message is used, and the code stands in when that is empty too, so the message is never
      // blank. For rows with fixed text the error's own message is left out of the result.
      if (msg.empty()) msg = e.Message().empty() ? std::string(r.code) : e.Message();
      return {r.status, r.code, msg};
    }
  }
  // A null pointer means that auth does not know the error and the search goes on. Code and
  // description are copied into strings owned by the result.
  if (const auth::APIError* a = auth::LookupAPIError(e)) {
    return {a->http_status, std::string(a->code), std::string(a->description)};
  }
  // Checked last, so a timeout that also matches a table row or an auth error keeps that answer.
  if (e.Is(http::Timeout())) {
    // The client stopped sending its body (or reading the answer).
    return {400, "RequestTimeout",
            "Your socket connection to the server was not read from or written to within the "
            "timeout period."};
  }
  // The text of e is dropped here: a layer error "disk on fire" reaches the client only as
  // InternalError.
  return {500, "InternalError", "We encountered an internal error, please try again."};
}

}  // namespace nyrda::s3::api
