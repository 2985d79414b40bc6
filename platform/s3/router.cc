/*
 * Dispatches a request in two stages: first the names in its query are checked, then the empty or
 * filled bucket and key select the service, bucket or object branch. Within a branch the first
 * matching test wins, so tests on a sub-resource stand before the plain test for the same method.
 */
#include "platform/s3/router.h"

#include "platform/s3/handlers.h"

namespace nyrda::s3::api {

namespace {

// Sub-resources this server answers; any other one is NotImplemented.
bool KnownSubresource(const std::string& k) {
  static const char* known[] = {
      "location", "delete", "policy", "uploads", "uploadId", "partNumber", "list-type", "prefix",
      "delimiter", "marker", "max-keys", "continuation-token", "start-after", "fetch-owner",
      "encoding-type", "part-number-marker", "max-parts", "max-uploads", "key-marker",
      "upload-id-marker", "response-content-type", "response-content-language", "response-expires",
      "response-cache-control", "response-content-disposition", "response-content-encoding",
      "X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders",
      "X-Amz-Signature", "X-Amz-Security-Token", "x-id", "versionId",
      // Signature Version 2 presigned URLs.
      "AWSAccessKeyId", "Signature", "Expires"};
  // Signature parameters and headers a client hoisted into the query.
  if (k.size() > 6 && (k.compare(0, 6, "X-Amz-") == 0 || k.compare(0, 6, "x-amz-") == 0)) {
    // A bare six-character prefix does not get here, and other casings such as "X-AMZ-Date" go on
    // to the exact, case-sensitive table.
    return true;
  }
  for (const char* s : known) {
    if (k == s) return true;
  }
  return false;
}

}  // namespace

Status Route(Call& c) {
  const std::string& m = c.req.Method();
  for (const auto& [k, v] : c.query) {
    if (!KnownSubresource(k)) return std::unexpected(NotImplemented());
    // An empty versionId and "null" pass; "versionId=3" is refused, and a repeated parameter has
    // each of its values checked.
    if (k == "versionId" && v != "null" && !v.empty()) return std::unexpected(NotImplemented());
  }
  if (c.bucket.empty()) {
    if (m == "GET") return ListBuckets(c);
    return std::unexpected(Fail(kMethodNotAllowed));
  }
  if (c.object.empty()) {
    // Further down, a GET would become a listing and a DELETE would call DeleteBucket, so policy
    // requests must return from this block whatever their method.
    if (c.Has("policy")) {
      if (m == "GET") return GetBucketPolicy(c);
      if (m == "PUT") return PutBucketPolicy(c);
      if (m == "DELETE") return DeleteBucketPolicy(c);
      return std::unexpected(Fail(kMethodNotAllowed));
    }
    if (m == "GET" && c.Has("location")) return GetLocation(c);
    if (m == "GET" && c.Has("uploads")) return ListUploads(c);
    if (m == "GET") return ListObjects(c);
    if (m == "HEAD") return HeadBucket(c);
    if (m == "PUT") return MakeBucket(c);
    if (m == "DELETE") return DeleteBucket(c);
    if (m == "POST" && c.Has("delete")) return DeleteMultiple(c);
    return std::unexpected(Fail(kMethodNotAllowed));
  }
  if (m == "GET" && c.Has("uploadId")) return ListParts(c);
  if (m == "GET") return GetObject(c, false);
  if (m == "HEAD") return GetObject(c, true);
  // A PUT with both parameters is a part even when it also carries x-amz-copy-source.
  if (m == "PUT" && c.Has("partNumber") && c.Has("uploadId")) return PutPart(c);
  if (m == "PUT" && c.H("x-amz-copy-source")) return CopyObject(c);
  if (m == "PUT") return PutObject(c);
  if (m == "POST" && c.Has("uploads")) return NewMultipart(c);
  if (m == "POST" && c.Has("uploadId")) return CompleteMultipart(c);
  // Tested before the plain DELETE, which would otherwise act on the object instead of the upload.
  if (m == "DELETE" && c.Has("uploadId")) return AbortMultipart(c);
  if (m == "DELETE") return DeleteObject(c);
  return std::unexpected(Fail(kMethodNotAllowed));
}

}  // namespace nyrda::s3::api
