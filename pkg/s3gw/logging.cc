/*
 * Forwards the calls on a gateway and its object layer, and writes a log line when a layer
 * operation fails with an error that is not an ordinary bucket or object answer. Control enters at
 * Logging, whose wrapper gives out layers already wrapped by LoggingLayer, so a caller that starts
 * from the wrapped gateway needs no further step. An operation that can fail makes one call on the
 * wrapped layer and hands the finished result to pass, which lets log judge an error and then
 * returns the result as it came. The gateway wrapper and the layers it makes write to the same
 * logger.
 */
#include "pkg/s3gw/logging.h"

#include "pkg/s3gw/errors.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

// The gateway must not be null: it is stored unchecked and first dereferenced by a later call, far
// from where the mistake was made. The wrapper shares ownership, so the gateway lives at least as
// long as its wrapper.
std::shared_ptr<s3::Gateway> Logging(std::shared_ptr<s3::Gateway> gateway, log::Logger logger) {
  return std::make_shared<gatewayLogging>(std::move(gateway), std::move(logger));
}

// Wrapping a layer that is already wrapped would log each failure twice, since both wrappers judge
// the same error. The layer must not be null; NewGatewayLayer checks this before it calls here.
std::shared_ptr<s3::ObjectLayer> LoggingLayer(std::shared_ptr<s3::ObjectLayer> layer,
                                              log::Logger logger) {
  return std::make_shared<layerLogging>(std::move(layer), std::move(logger));
}

// The decision rests with the framework's own predicate, so this package keeps no second list of
// the quiet errors that could drift from it.
bool frameworkError(const nyrda::Error& err) { return s3::IsBucketObjectError(err); }

std::string gatewayLogging::Name() { return gateway_->Name(); }

bool gatewayLogging::Production() { return gateway_->Production(); }

// Failures here are returned and not logged, because only layer operations go through pass;
// reporting a gateway that cannot start is left to the caller.
Result<std::shared_ptr<s3::ObjectLayer>> gatewayLogging::NewGatewayLayer(
    const s3::Credentials& creds) {
  // On an error NY_TRY leaves the method at once, so the null check below sees only successful
  // answers.
  auto layer = NY_TRY(gateway_->NewGatewayLayer(creds));
  // A successful answer may still hold a null pointer. Turned into an error here, it cannot end up
  // inside a wrapper whose first operation would dereference it.
  if (!layer) {
    // Plain Error is this package's error object, not the type nyrda::Error, which is why
    // signatures here spell the type out in full.
    return Unexpected(Error.Newf("gateway {} gave no object layer", gateway_->Name()));
  }
  // log_ is copied, not moved, because the gateway may be asked for another layer later and needs
  // its logger again.
  return LoggingLayer(std::move(layer), log_);
}

// Inside the body, log::Err still finds the namespace although this method is also called log: a
// name before "::" is looked up only among namespaces and types.
void layerLogging::log(const nyrda::Error& err) const {
  if (frameworkError(err)) return;
  logger_.Error("gateway error:", log::Err(err));
}

Status layerLogging::AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                                          const std::string& object, const std::string& upload_id) {
  return pass(layer_->AbortMultipartUpload(ctx, bucket, object, upload_id));
}

Status layerLogging::ClearLocks(const Context& ctx, const std::vector<s3::VolumeLockInfo>& locks) {
  return pass(layer_->ClearLocks(ctx, locks));
}

// An error about the upload or its parts is not a bucket or object answer, so it is logged even
// when the client caused it.
Result<s3::ObjectInfo> layerLogging::CompleteMultipartUpload(
    const Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& upload_id, const std::vector<s3::CompletePart>& parts) {
  return pass(layer_->CompleteMultipartUpload(ctx, bucket, object, upload_id, parts));
}

// Four neighbouring parameters are strings, so swapping source and destination would still
// compile; keep the order the same as in the declaration.
Result<s3::ObjectInfo> layerLogging::CopyObject(const Context& ctx, const std::string& src_bucket,
                                                const std::string& src_object,
                                                const std::string& dst_bucket,
                                                const std::string& dst_object,
                                                const s3::ObjectInfo& src_info) {
  return pass(layer_->CopyObject(ctx, src_bucket, src_object, dst_bucket, dst_object, src_info));
}

// start_offset and length share a type as well, and a swap would copy the wrong range without any
// complaint from the compiler.
Result<s3::PartInfo> layerLogging::CopyObjectPart(
    const Context& ctx, const std::string& src_bucket, const std::string& src_object,
    const std::string& dst_bucket, const std::string& dst_object, const std::string& upload_id,
    int part_id, int64_t start_offset, int64_t length, const s3::ObjectInfo& src_info) {
  return pass(layer_->CopyObjectPart(ctx, src_bucket, src_object, dst_bucket, dst_object, upload_id,
                                     part_id, start_offset, length, src_info));
}

// A bucket that is not empty is a quiet answer, so a refused delete of this kind leaves no line in
// the log.
Status layerLogging::DeleteBucket(const Context& ctx, const std::string& bucket) {
  return pass(layer_->DeleteBucket(ctx, bucket));
}

Status layerLogging::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  return pass(layer_->DeleteBucketPolicy(ctx, bucket));
}

Status layerLogging::DeleteObject(const Context& ctx, const std::string& bucket,
                                  const std::string& object) {
  return pass(layer_->DeleteObject(ctx, bucket, object));
}

Result<s3::BucketInfo> layerLogging::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  return pass(layer_->GetBucketInfo(ctx, bucket));
}

Result<std::string> layerLogging::GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  return pass(layer_->GetBucketPolicy(ctx, bucket));
}

// The caller's writer goes straight to the wrapped layer, so the object's bytes never pass through
// this class. Only the final status is seen here: a read that fails halfway gives one log line,
// after whatever was already written.
Status layerLogging::GetObject(const Context& ctx, const std::string& bucket,
                               const std::string& object, int64_t start, int64_t length,
                               io::Writer& writer, const std::string& etag) {
  return pass(layer_->GetObject(ctx, bucket, object, start, length, writer, etag));
}

Result<s3::ObjectInfo> layerLogging::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                   const std::string& object) {
  return pass(layer_->GetObjectInfo(ctx, bucket, object));
}

Result<std::vector<s3::HealResultItem>> layerLogging::HealBucket(const Context& ctx,
                                                                 const std::string& bucket,
                                                                 bool dry_run) {
  return pass(layer_->HealBucket(ctx, bucket, dry_run));
}

Result<s3::HealResultItem> layerLogging::HealFormat(const Context& ctx, bool dry_run) {
  return pass(layer_->HealFormat(ctx, dry_run));
}

Result<s3::HealResultItem> layerLogging::HealObject(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, bool dry_run) {
  return pass(layer_->HealObject(ctx, bucket, object, dry_run));
}

// A plain bool carries no error, so there is nothing for pass to look at; the same holds for the
// next method and for StorageInfo.
bool layerLogging::IsEncryptionSupported() { return layer_->IsEncryptionSupported(); }

bool layerLogging::IsNotificationSupported() { return layer_->IsNotificationSupported(); }

Result<std::vector<s3::BucketInfo>> layerLogging::ListBuckets(const Context& ctx) {
  return pass(layer_->ListBuckets(ctx));
}

Result<std::vector<s3::BucketInfo>> layerLogging::ListBucketsHeal(const Context& ctx) {
  return pass(layer_->ListBucketsHeal(ctx));
}

Result<std::vector<s3::VolumeLockInfo>> layerLogging::ListLocks(const Context& ctx,
                                                                const std::string& bucket,
                                                                const std::string& prefix,
                                                                std::chrono::nanoseconds duration) {
  return pass(layer_->ListLocks(ctx, bucket, prefix, duration));
}

Result<s3::ListMultipartsInfo> layerLogging::ListMultipartUploads(
    const Context& ctx, const std::string& bucket, const std::string& prefix,
    const std::string& key_marker, const std::string& upload_id_marker,
    const std::string& delimiter, int max_uploads) {
  return pass(layer_->ListMultipartUploads(ctx, bucket, prefix, key_marker, upload_id_marker,
                                           delimiter, max_uploads));
}

Result<s3::ListPartsInfo> layerLogging::ListObjectParts(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& object,
                                                        const std::string& upload_id,
                                                        int part_number_marker, int max_parts) {
  return pass(
      layer_->ListObjectParts(ctx, bucket, object, upload_id, part_number_marker, max_parts));
}

Result<s3::ListObjectsInfo> layerLogging::ListObjects(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix,
                                                      const std::string& marker,
                                                      const std::string& delimiter, int max_keys) {
  return pass(layer_->ListObjects(ctx, bucket, prefix, marker, delimiter, max_keys));
}

Result<s3::ListObjectsInfo> layerLogging::ListObjectsHeal(
    const Context& ctx, const std::string& bucket, const std::string& prefix,
    const std::string& marker, const std::string& delimiter, int max_keys) {
  return pass(layer_->ListObjectsHeal(ctx, bucket, prefix, marker, delimiter, max_keys));
}

// start_after comes last, behind fetch_owner, and not beside continuation_token; both are strings,
// so the compiler would not notice them exchanged.
Result<s3::ListObjectsV2Info> layerLogging::ListObjectsV2(
    const Context& ctx, const std::string& bucket, const std::string& prefix,
    const std::string& continuation_token, const std::string& delimiter, int max_keys,
    bool fetch_owner, const std::string& start_after) {
  return pass(layer_->ListObjectsV2(ctx, bucket, prefix, continuation_token, delimiter, max_keys,
                                    fetch_owner, start_after));
}

Status layerLogging::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                            const std::string& location) {
  return pass(layer_->MakeBucketWithLocation(ctx, bucket, location));
}

Result<std::string> layerLogging::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object,
                                                     const s3::Metadata& metadata) {
  return pass(layer_->NewMultipartUpload(ctx, bucket, object, metadata));
}

// data is a stream handed on by reference. It must not be read here, or the wrapped layer would
// miss the bytes already taken.
Result<s3::ObjectInfo> layerLogging::PutObject(const Context& ctx, const std::string& bucket,
                                               const std::string& object, s3::PutReader& data,
                                               const s3::Metadata& metadata) {
  return pass(layer_->PutObject(ctx, bucket, object, data, metadata));
}

Result<s3::PartInfo> layerLogging::PutObjectPart(const Context& ctx, const std::string& bucket,
                                                 const std::string& object,
                                                 const std::string& upload_id, int part_id,
                                                 s3::PutReader& data) {
  return pass(layer_->PutObjectPart(ctx, bucket, object, upload_id, part_id, data));
}

Status layerLogging::ReloadFormat(const Context& ctx, bool dry_run) {
  return pass(layer_->ReloadFormat(ctx, dry_run));
}

Status layerLogging::SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                     const std::string& policy) {
  return pass(layer_->SetBucketPolicy(ctx, bucket, policy));
}

// Shutting down does not release layer_; the wrapper keeps its share of the layer until it is
// destroyed itself.
Status layerLogging::Shutdown(const Context& ctx) { return pass(layer_->Shutdown(ctx)); }

// The record has no place for an error, so trouble in reading the storage figures cannot be
// reported or logged from here.
s3::StorageInfoRecord layerLogging::StorageInfo(const Context& ctx) {
  return layer_->StorageInfo(ctx);
}

}  // namespace nyrda::s3gw
