// A test-only, in-memory S3 object layer and the gateway that serves it.
//
// It stands behind the S3 framework in the end-to-end tests with real S3
// clients, so that the framework (routing, authentication, XML, ranges,
// multipart) can be tested without the network. It follows S3's own
// semantics where the gateway's layer is free to differ: any delimiter,
// parts stored separately and joined in the order CompleteMultipartUpload
// names them, MD5 ETags (a multipart object's is S3's: the MD5 of its parts'
// MD5s, "-" and their count), deleting a missing key succeeds. Everything
// lives in memory; nothing is persisted.
//
// A body is read straight into the pieces it is kept in (no copy after the
// socket's), its MD5 taken on the way; a multipart object is the list of its
// parts' pieces, never joined, and a copy shares its source's. So a PUT costs
// what a GET costs, and the layer stays a fair reference for the gateway.
//
// With ordered_parts, PutObjectPart behaves as the gateway's streaming
// multipart upload does: a part's request waits, its body unread, until every
// lower part number has been stored (or the upload ends), so the framework is
// tested with part requests that block on one another.
//
// One consistent snapshot per request: the framework reads an object's record
// (GetObjectInfo) and then its data (GetObject, CopyObject) in two calls, and
// the object may be replaced between them. The data served is always the
// version whose ETag the request's record carries: the few versions a key held
// last are kept for that, and a request whose version is gone fails (500)
// rather than mix one version's record with another's bytes.
//
// Thread safety: every operation may be called from many threads at once; one
// mutex guards the whole store. Bodies are read outside the lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/s3/object_layer.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3mem {

struct Options {
  bool ordered_parts = false;
  // When false, objects and parts are described without ETags ("" in every
  // record, as the gateway's layer describes them) and a completion takes
  // any ETag (the empty one included) for a part that was uploaded.
  bool report_etags = true;
  // With ordered_parts: called (under the layer's lock, so it must not call
  // the layer) when a part request starts to wait for a lower part.
  std::function<void(int part_id)> on_part_waits;
};

class MemoryLayer : public s3::GatewayUnsupported {
 public:
  explicit MemoryLayer(Options options = {}) : options_(options) {}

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
  Status Shutdown(const Context& ctx) override { return Ok(); }
  s3::StorageInfoRecord StorageInfo(const Context& ctx) override { return {}; }

 private:
  // Bytes as they are kept: pieces shared by every object that holds them.
  struct Data {
    std::vector<std::shared_ptr<const std::string>> pieces;
    int64_t size = 0;
  };
  using DataPtr = std::shared_ptr<const Data>;
  struct Version {
    std::string etag;
    DataPtr data;
  };
  struct Object {
    DataPtr data;
    s3::ObjectInfo info;
    // The versions this key held before, newest first, for requests that
    // read the record of one of them (a few, and a bounded number of bytes).
    std::vector<Version> earlier;
  };
  struct Bucket {
    Time created;
    std::map<std::string, Object> objects;
  };
  struct Part {
    DataPtr data;
    s3::PartInfo info;
  };
  struct Upload {
    std::string bucket, object;
    s3::Metadata metadata;
    Time initiated;
    std::map<int, Part> parts;
    int next_part = 1;  // with ordered_parts: the lowest part number not stored yet
  };
  // One listing page in S3's manner: keys after `after` under prefix, rolled
  // up at the delimiter, at most max_keys entries.
  struct Page {
    std::vector<s3::ObjectInfo> objects;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string last;  // the last key or prefix of the page
  };
  Result<Page> List(const std::string& bucket, const std::string& prefix, const std::string& after,
                    const std::string& delimiter, int max_keys) NY_EXCLUDES(mu_);
  // The data of bucket/object whose ETag is etag (the current version's when
  // etag is empty), the source info's record when given.
  Result<DataPtr> Snapshot(const std::string& bucket, const std::string& object,
                           const std::string& etag, s3::ObjectInfo* info) NY_EXCLUDES(mu_);
  Result<s3::ObjectInfo> Store(const std::string& bucket, const std::string& object, DataPtr data,
                               std::string etag, const s3::Metadata& metadata) NY_EXCLUDES(mu_);
  // A record as the layer shows it (without its ETag unless report_etags).
  s3::ObjectInfo Shown(s3::ObjectInfo info) const;
  s3::PartInfo Shown(s3::PartInfo info) const;

  const Options options_;
  sync::Mutex mu_;
  sync::CondVar partsCV_;  // a part was stored or an upload ended
  std::map<std::string, Bucket> buckets_ NY_GUARDED_BY(mu_);
  std::map<std::string, Upload> uploads_ NY_GUARDED_BY(mu_);
  uint64_t lastUpload_ NY_GUARDED_BY(mu_) = 0;
};

// The gateway whose layer is one shared MemoryLayer.
class MemoryGateway : public s3::Gateway {
 public:
  explicit MemoryGateway(Options options = {}) : layer_(std::make_shared<MemoryLayer>(options)) {}
  std::string Name() override { return "s3mem"; }
  Result<std::shared_ptr<s3::ObjectLayer>> NewGatewayLayer(const s3::Credentials&) override {
    return std::shared_ptr<s3::ObjectLayer>(layer_);
  }
  bool Production() override { return false; }

 private:
  std::shared_ptr<MemoryLayer> layer_;
};

}  // namespace nyrda::s3mem
