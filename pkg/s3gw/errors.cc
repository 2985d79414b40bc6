/*
 * Turns client-library errors into S3 ones by testing their classes in turn; the first match wins,
 * and the names passed by the caller go into the new error.
 */
#include "pkg/s3gw/errors.h"

#include "pkg/nyrda/errors.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

nyrda::Error convertError(const nyrda::Error& err, std::string_view bucket,
                          std::string_view object) {
  if (err.Has(ErrNoBucket)) return s3::BucketNameInvalid(bucket);
  if (err.Has(ErrBucketNotFound)) return s3::BucketNotFound(bucket);
  if (err.Has(ErrNoPath)) return s3::ObjectNameInvalid(bucket, object);
  if (err.Has(ErrObjectNotFound)) return s3::ObjectNotFound(bucket, object);
  return err;
}

Status convertError(const Status& s, std::string_view bucket, std::string_view object) {
  // error() may be read only on a failed status, hence the early return.
  if (s) return s;
  return std::unexpected(convertError(s.error(), bucket, object));
}

}  // namespace nyrda::s3gw
