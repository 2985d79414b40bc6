// Logging wrappers around a framework gateway and its object layer.
//
// Every error an object-layer operation gives back passes one rule on its
// way to the framework: the six bucket-and-object records of the framework
// (bucket not found, invalid bucket name, bucket not empty, bucket already
// exists, object not found, invalid object name) are ordinary S3 answers and
// are not logged; any other error is logged at error level as
// "gateway error:" with the field "error". Results are passed on unchanged;
// the three operations without an error result are plain forwards.
//
// NewGatewayLayer of the wrapped gateway gives back its error unchanged and
// then no layer; a layer is wrapped only when there is one.
//
// Thread safety: the wrappers hold no state of their own and may be called
// from any number of threads at once, as the wrapped objects allow.
#pragma once

#include <memory>

#include "platform/log/log.h"
#include "platform/s3/object_layer.h"

namespace nyrda::s3gw {

// The gateway wrapped so that the layers it gives are wrapped as well.
std::shared_ptr<s3::Gateway> Logging(std::shared_ptr<s3::Gateway> gateway, log::Logger logger);

// The object layer wrapped with the logging rule above.
std::shared_ptr<s3::ObjectLayer> LoggingLayer(std::shared_ptr<s3::ObjectLayer> layer,
                                              log::Logger logger);

class gatewayLogging : public s3::Gateway {
 public:
  gatewayLogging(std::shared_ptr<s3::Gateway> gateway, log::Logger log)
      : gateway_(std::move(gateway)), log_(std::move(log)) {}
  std::string Name() override;
  Result<std::shared_ptr<s3::ObjectLayer>> NewGatewayLayer(const s3::Credentials& creds) override;
  bool Production() override;

 private:
  std::shared_ptr<s3::Gateway> gateway_;
  log::Logger log_;
};

class layerLogging : public s3::ObjectLayer {
 public:
  layerLogging(std::shared_ptr<s3::ObjectLayer> layer, log::Logger logger)
      : layer_(std::move(layer)), logger_(std::move(logger)) {}

  Status AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                              const std::string& object, const std::string& upload_id) override;
  Status ClearLocks(const Context& ctx, const std::vector<s3::VolumeLockInfo>& locks) override;
  Result<s3::ObjectInfo> CompleteMultipartUpload(
      const Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& upload_id, const std::vector<s3::CompletePart>& parts) override;
  Result<s3::ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                    const std::string& src_object, const std::string& dst_bucket,
                                    const std::string& dst_object,
                                    const s3::ObjectInfo& src_info) override;
  Result<s3::PartInfo> CopyObjectPart(const Context& ctx, const std::string& src_bucket,
                                      const std::string& src_object, const std::string& dst_bucket,
                                      const std::string& dst_object, const std::string& upload_id,
                                      int part_id, int64_t start_offset, int64_t length,
                                      const s3::ObjectInfo& src_info) override;
  Status DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Status DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
  Status DeleteObject(const Context& ctx, const std::string& bucket,
                      const std::string& object) override;
  Result<s3::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket) override;
  Status GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                   int64_t start, int64_t length, io::Writer& writer,
                   const std::string& etag) override;
  Result<s3::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                       const std::string& object) override;
  Result<std::vector<s3::HealResultItem>> HealBucket(const Context& ctx, const std::string& bucket,
                                                     bool dry_run) override;
  Result<s3::HealResultItem> HealFormat(const Context& ctx, bool dry_run) override;
  Result<s3::HealResultItem> HealObject(const Context& ctx, const std::string& bucket,
                                        const std::string& object, bool dry_run) override;
  bool IsEncryptionSupported() override;
  bool IsNotificationSupported() override;
  Result<std::vector<s3::BucketInfo>> ListBuckets(const Context& ctx) override;
  Result<std::vector<s3::BucketInfo>> ListBucketsHeal(const Context& ctx) override;
  Result<std::vector<s3::VolumeLockInfo>> ListLocks(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix,
                                                    std::chrono::nanoseconds duration) override;
  Result<s3::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix,
                                                      const std::string& key_marker,
                                                      const std::string& upload_id_marker,
                                                      const std::string& delimiter,
                                                      int max_uploads) override;
  Result<s3::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                            const std::string& object, const std::string& upload_id,
                                            int part_number_marker, int max_parts) override;
  Result<s3::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                          const std::string& prefix, const std::string& marker,
                                          const std::string& delimiter, int max_keys) override;
  Result<s3::ListObjectsInfo> ListObjectsHeal(const Context& ctx, const std::string& bucket,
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
  Status ReloadFormat(const Context& ctx, bool dry_run) override;
  Status SetBucketPolicy(const Context& ctx, const std::string& bucket,
                         const std::string& policy) override;
  Status Shutdown(const Context& ctx) override;
  s3::StorageInfoRecord StorageInfo(const Context& ctx) override;

 private:
  // Logs err unless it is one of the framework's bucket-and-object records.
  void log(const nyrda::Error& err) const;
  template <typename R>
  R pass(R r) const {
    if (!r) log(r.error());
    return r;
  }

  std::shared_ptr<s3::ObjectLayer> layer_;
  log::Logger logger_;
};

// True when the error is one of the framework's six bucket-and-object records.
bool frameworkError(const nyrda::Error& err);

}  // namespace nyrda::s3gw
