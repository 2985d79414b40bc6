// The object layer of a Gateway (gateway.h): the framework's defaults for
// the operations the gateway does not offer, and its own operations, split
// by resource over layer_buckets.cc, layer_objects.cc, layer_listing.cc and
// layer_multipart.cc.
//
// Thread safety: as the gateway's (every operation from any thread).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/uplink/bucket.h"
#include "pkg/s3gw/gateway.h"
#include "pkg/stream/thread.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/object_layer.h"

namespace nyrda::s3gw {

class gatewayLayer : public s3::GatewayUnsupported {
 public:
  explicit gatewayLayer(std::shared_ptr<Gateway> gateway) : gateway_(std::move(gateway)) {}

  Status AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                              const std::string& object, const std::string& upload_id) override;
  Result<s3::ObjectInfo> CompleteMultipartUpload(
      const Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& upload_id, const std::vector<s3::CompletePart>& parts) override;
  Result<s3::ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                    const std::string& src_object, const std::string& dst_bucket,
                                    const std::string& dst_object,
                                    const s3::ObjectInfo& src_info) override;
  Status DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Status DeleteObject(const Context& ctx, const std::string& bucket,
                      const std::string& object) override;
  Result<s3::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Status GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                   int64_t start, int64_t length, io::Writer& writer,
                   const std::string& etag) override;
  Result<s3::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                       const std::string& object) override;
  Result<std::vector<s3::BucketInfo>> ListBuckets(const Context& ctx) override;
  Result<s3::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                            const std::string& object, const std::string& upload_id,
                                            int part_number_marker, int max_parts) override;
  Result<s3::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                          const std::string& prefix, const std::string& marker,
                                          const std::string& delimiter, int max_keys) override;
  Result<s3::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                              const std::string& prefix,
                                              const std::string& continuation_token,
                                              const std::string& delimiter, int max_keys,
                                              bool fetch_owner,
                                              const std::string& start_after) override;
  Status MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                const std::string& location) override;
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                         const std::string& object,
                                         const s3::Metadata& metadata) override;
  Result<s3::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                                   const std::string& object, s3::PutReader& data,
                                   const s3::Metadata& metadata) override;
  Result<s3::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket,
                                     const std::string& object, const std::string& upload_id,
                                     int part_id, s3::PutReader& data) override;
  Status Shutdown(const Context& ctx) override;
  s3::StorageInfoRecord StorageInfo(const Context& ctx) override;

 private:
  // The work of the public operations of the same names, inside their
  // monitoring tasks.
  Status makeBucket(const Context& ctx, const std::string& bucket);
  Result<s3::BucketInfo> bucketInfo(const Context& ctx, const std::string& bucket);
  Result<std::vector<s3::BucketInfo>> listBuckets(const Context& ctx);
  Result<std::string> newMultipartUpload(const Context& ctx, const std::string& bucket,
                                         const std::string& object, const s3::Metadata& metadata);
  Result<s3::PartInfo> putObjectPart(const Context& ctx, const std::string& bucket,
                                     const std::string& object, const std::string& upload_id,
                                     int part_id, s3::PutReader& data);
  Result<s3::ObjectInfo> completeMultipartUpload(const std::string& bucket,
                                                 const std::string& object,
                                                 const std::string& upload_id);
  Status abortMultipartUpload(const std::string& bucket, const std::string& object,
                              const std::string& upload_id);
  Result<s3::ListPartsInfo> listObjectParts(const std::string& bucket, const std::string& object,
                                            const std::string& upload_id, int part_number_marker,
                                            int max_parts);

  // Multipart tasks capture the raw pointer instead of a copy of this one: the gateway's
  // destructor joins them, and a task that dropped the last shared reference would have to join
  // itself.
  std::shared_ptr<Gateway> gateway_;
};

// The answer for key locks that could not be taken: a key being written
// reads as not found {bucket, object}; a writer that waited its bound
// answers 503 SlowDown.
nyrda::Error lockError(KeyLocks::Failure failure, const std::string& bucket,
                       const std::string& object);

// The answer for a transfer past Limits::MaxTransfers: 503 SlowDown.
nyrda::Error tooManyTransfers();

// fn(), with a thread that the system refused, here or deep in the
// library, answered as 503 SlowDown instead of ending the process.
template <typename F>
std::invoke_result_t<F> threadsBounded(F&& fn) {
  auto r = stream::CatchThreadFailure(std::forward<F>(fn));
  if (!r && r.error().Has(stream::ErrThread)) {
    return Unexpected(s3::SlowDown(r.error().Text()));
  }
  return r;
}

// Object information from an opened object's metadata.
s3::ObjectInfo objectInfo(const libuplink::ObjectMeta& meta);

// Upload options from the framework's metadata: "content-type" becomes the
// content type, the rest the user metadata. Invalid UTF-8 in either answers
// 400 InvalidArgument.
Result<libuplink::UploadOptions> uploadOptions(const s3::Metadata& metadata);

// The framework's monitoring scope of this module.
monitor::Scope& mon();

}  // namespace nyrda::s3gw
