// The handlers of the REST API, one per S3 operation, grouped by resource:
// the service (service_handlers.cc), buckets (bucket_handlers.cc), objects
// (object_handlers.cc) and multipart uploads (multipart_handlers.cc).
//
// The router calls them once the request is authenticated and its bucket
// name and object key are checked. A handler answers success itself and
// returns the error otherwise; the caller writes the error's answer.
#pragma once

#include <string>
#include <utility>

#include "platform/errs/errs.h"
#include "platform/s3/call.h"

namespace nyrda::s3::api {

// Service.
Status ListBuckets(Call& c);

// Buckets.
Status MakeBucket(Call& c);
Status HeadBucket(Call& c);
Status DeleteBucket(Call& c);
Status GetLocation(Call& c);
Status ListObjects(Call& c);
Status DeleteMultiple(Call& c);
Status GetBucketPolicy(Call& c);
Status PutBucketPolicy(Call& c);
Status DeleteBucketPolicy(Call& c);

// Objects.
Status GetObject(Call& c, bool head);
Status PutObject(Call& c);
Status CopyObject(Call& c);
Status DeleteObject(Call& c);
// "/bucket/key" or "bucket/key", percent-encoded, maybe with "?versionId=".
Result<std::pair<std::string, std::string>> ParseCopySource(const std::string& header);

// Multipart uploads.
Status NewMultipart(Call& c);
Status PutPart(Call& c);
Status CompleteMultipart(Call& c);
Status AbortMultipart(Call& c);
Status ListParts(Call& c);
Status ListUploads(Call& c);

}  // namespace nyrda::s3::api
