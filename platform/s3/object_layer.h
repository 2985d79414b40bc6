// The S3 server framework's object-layer interface, its records and errors.
//
// A Gateway gives the framework an ObjectLayer; the framework parses and
// authenticates S3 requests and calls the layer's operations concurrently
// from its request threads, each with a fresh Context that neither a client
// disconnect nor a signal cancels. A layer returns the error values of
// errors.h for the S3 answers it wants; any other error answers 500
// InternalError.
//
// GatewayUnsupported is the base with the framework's defaults:
// IsEncryptionSupported and IsNotificationSupported are false, and thirteen
// operations (ClearLocks, CopyObjectPart, DeleteBucketPolicy,
// GetBucketPolicy, HealBucket, HealFormat, HealObject, ListBucketsHeal,
// ListLocks, ListMultipartUploads, ListObjectsHeal, ReloadFormat,
// SetBucketPolicy) give NotImplemented().
//
// Thread safety: a layer's operations are called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/s3/errors.h"
#include "platform/time/time.h"

namespace nyrda::s3 {

using Metadata = std::map<std::string, std::string>;

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

struct BucketInfo {
  std::string name;
  Time created;
};

struct ObjectInfo {
  std::string bucket;
  std::string name;
  Time mod_time;
  int64_t size = 0;
  bool is_dir = false;
  std::string etag;
  std::string content_type;
  std::string content_encoding;
  Time expires;
  std::string storage_class;
  Metadata user_defined;  // user metadata, keys without the "x-amz-meta-" prefix
};

struct ListObjectsInfo {
  bool is_truncated = false;
  std::string next_marker;
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
};

struct ListObjectsV2Info {
  bool is_truncated = false;
  std::string continuation_token;
  std::string next_continuation_token;
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
};

struct PartInfo {
  int part_number = 0;
  Time last_modified;
  std::string etag;
  int64_t size = 0;
};

// A part named in a CompleteMultipartUpload request.
struct CompletePart {
  int part_number = 0;
  std::string etag;
};

struct ListPartsInfo {
  std::string bucket;
  std::string object;
  std::string upload_id;
  std::string storage_class;
  int part_number_marker = 0;
  int next_part_number_marker = 0;
  int max_parts = 0;
  bool is_truncated = false;
  std::vector<PartInfo> parts;
  Metadata user_defined;
};

struct MultipartInfo {
  std::string object;
  std::string upload_id;
  Time initiated;
};

struct ListMultipartsInfo {
  std::string key_marker;
  std::string upload_id_marker;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  int max_uploads = 0;
  bool is_truncated = false;
  std::vector<MultipartInfo> uploads;
  std::string prefix;
  std::string delimiter;
  std::vector<std::string> common_prefixes;
};

// What StorageInfo reports (the operation has the record's natural name).
struct StorageInfoRecord {
  uint64_t total = 0;
  uint64_t free = 0;
};

struct HealResultItem {
  std::string type;
  std::string bucket;
  std::string object;
  std::string detail;
};

struct VolumeLockInfo {
  std::string bucket;
  std::string object;
  int64_t locks_on_object = 0;
};

// The body of a PutObject or PutObjectPart request. Reads yield the payload;
// the read that would report the end fails instead when the body does not
// match what the request declared (length, Content-MD5, SHA-256, chunk
// signatures, trailer checksums). Valid until the operation returns.
class PutReader : public io::Reader {
 public:
  // Lower-case hex of the SHA-256 the request declared, empty when none.
  virtual std::string SHA256HexString() const = 0;
  // Lower-case hex of the Content-MD5 the request declared, empty when none.
  virtual std::string MD5HexString() const = 0;
  // The declared payload size, -1 when unknown.
  virtual int64_t Size() const = 0;
  // Stops the body from another thread: a blocked read returns and every
  // later read fails with err.
  virtual void Cancel(const Error& err) = 0;
  // A handle that keeps this reader alive after the operation returns, for a
  // layer whose own task may still touch the reader then (for example to
  // read or cancel a part that was released by an abort). Once the request
  // has ended, Read fails and Cancel does nothing. Readers that cannot be
  // shared give nullptr (the framework's always can).
  virtual std::shared_ptr<PutReader> Share() { return nullptr; }
};

// The record GetObjectInfo gave that the framework made a GET answer's head
// from, handed to GetObject through its context: a layer whose objects can
// change between the two calls compares it with the object it opens and
// fails before the first byte (the head goes out with it) when they differ.
// HeadInfo gives nullptr for a context without one.
Context WithHeadInfo(const Context& ctx, const ObjectInfo& info);
std::shared_ptr<const ObjectInfo> HeadInfo(const Context& ctx);

// What the framework has done before any call below: the request is
// authenticated; a bucket name passed IsValidBucketName and an object key
// IsValidObjectName (names.h; the key of a delete only IsRemovableObjectName);
// query arguments are parsed and in range.
// Errors answer as their class says (errors.h): kBucketNotFound 404
// NoSuchBucket, kObjectNotFound 404 NoSuchKey, kInvalidUploadID 404
// NoSuchUpload, kBucketNotEmpty and kBucketAlreadyExists 409, kInvalidPart
// 400, kInvalidRange 416, kNotImplemented and kUnsupportedDelimiter 501; any
// other error is 500 InternalError. The framework never calls the heal, lock,
// format, StorageInfo and Is...Supported operations itself: they are for
// embedders.
class ObjectLayer {
 public:
  virtual ~ObjectLayer() = default;

  // Ends an upload and drops its parts. An unknown upload: kInvalidUploadID.
  virtual Status AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                                      const std::string& object, const std::string& upload_id) = 0;
  // Releases the named locks (not called by the framework).
  virtual Status ClearLocks(const Context& ctx, const std::vector<VolumeLockInfo>& locks) = 0;
  // Joins the parts into the object. parts is not empty, at most 10000, with
  // part numbers 1 to 10000 in strictly ascending order and ETags without
  // quotes. A part that was not uploaded or whose ETag differs: kInvalidPart.
  // May run long: the framework keeps the connection alive meanwhile, and the
  // call gets a Context of its own.
  virtual Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object,
                                                     const std::string& upload_id,
                                                     const std::vector<CompletePart>& parts) = 0;
  // Copies a whole object. Both names are checked; src_info is what
  // GetObjectInfo gave for the source, with the conditional copy headers
  // already met, and carries the new content type and user metadata when the
  // request replaces them. A copy of an object onto itself without replacing its
  // metadata is refused before the call. May run long, as above.
  virtual Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                        const std::string& src_object,
                                        const std::string& dst_bucket,
                                        const std::string& dst_object,
                                        const ObjectInfo& src_info) = 0;
  // Copies length bytes from start_offset of the source into a part
  // (part_id 1 to 10000); src_info as for CopyObject.
  virtual Result<PartInfo> CopyObjectPart(
      const Context& ctx, const std::string& src_bucket, const std::string& src_object,
      const std::string& dst_bucket, const std::string& dst_object, const std::string& upload_id,
      int part_id, int64_t start_offset, int64_t length, const ObjectInfo& src_info) = 0;
  // Deletes an empty bucket; one with objects: kBucketNotEmpty.
  virtual Status DeleteBucket(const Context& ctx, const std::string& bucket) = 0;
  // Removes the bucket's policy.
  virtual Status DeleteBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
  // Deletes an object. kObjectNotFound still answers 204 (S3 deletes are
  // idempotent); DeleteObjects reports other errors per key.
  virtual Status DeleteObject(const Context& ctx, const std::string& bucket,
                              const std::string& object) = 0;
  // The bucket's record; kBucketNotFound when it does not exist. Also the
  // existence check before HeadBucket, GetBucketLocation and DeleteObjects.
  virtual Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) = 0;
  // The bucket policy as its JSON document.
  virtual Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
  // Writes length bytes from start (length -1: to the end) into writer. The
  // framework called GetObjectInfo first: etag is that answer's ETag, the
  // conditional headers are met and the range lies within its size. The head
  // of the answer goes out with the first byte written; an error after that
  // cuts the connection instead of answering.
  virtual Status GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t start, int64_t length, io::Writer& writer,
                           const std::string& etag) = 0;
  // The object's record (size, ETag, times, metadata); kObjectNotFound when
  // it does not exist, kBucketNotFound when its bucket does not.
  virtual Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                           const std::string& object) = 0;
  // Heal and format operations (not called by the framework).
  virtual Result<std::vector<HealResultItem>> HealBucket(const Context& ctx,
                                                         const std::string& bucket,
                                                         bool dry_run) = 0;
  virtual Result<HealResultItem> HealFormat(const Context& ctx, bool dry_run) = 0;
  virtual Result<HealResultItem> HealObject(const Context& ctx, const std::string& bucket,
                                            const std::string& object, bool dry_run) = 0;
  // Capabilities an embedder may ask for.
  virtual bool IsEncryptionSupported() = 0;
  virtual bool IsNotificationSupported() = 0;
  // Every bucket.
  virtual Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) = 0;
  // Locks and heal listings (not called by the framework).
  virtual Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) = 0;
  virtual Result<std::vector<VolumeLockInfo>> ListLocks(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& prefix,
                                                        std::chrono::nanoseconds duration) = 0;
  // Uploads in progress; max_uploads is 0 to 1000.
  virtual Result<ListMultipartsInfo> ListMultipartUploads(
      const Context& ctx, const std::string& bucket, const std::string& prefix,
      const std::string& key_marker, const std::string& upload_id_marker,
      const std::string& delimiter, int max_uploads) = 0;
  // The parts of an upload after part_number_marker (0 or more); max_parts is
  // 0 to 1000. An unknown upload: kInvalidUploadID.
  virtual Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                const std::string& object,
                                                const std::string& upload_id,
                                                int part_number_marker, int max_parts) = 0;
  // Objects and common prefixes under prefix after marker, at most max_keys
  // (0 to 1000) in all. A delimiter the layer cannot group by:
  // kUnsupportedDelimiter.
  virtual Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                              const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int max_keys) = 0;
  virtual Result<ListObjectsInfo> ListObjectsHeal(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix,
                                                  const std::string& marker,
                                                  const std::string& delimiter, int max_keys) = 0;
  // As ListObjects, from a continuation token (decoded from the client's
  // base64, as the layer issued it) or else after start_after; fetch_owner
  // asks for owners in the answer.
  virtual Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix,
                                                  const std::string& continuation_token,
                                                  const std::string& delimiter, int max_keys,
                                                  bool fetch_owner,
                                                  const std::string& start_after) = 0;
  // Creates a bucket; location is the request's LocationConstraint (maybe
  // empty). An existing bucket: kBucketAlreadyExists.
  virtual Status MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                        const std::string& location) = 0;
  // Starts an upload and gives its ID. Metadata holds "content-type" (when
  // given) and the user metadata.
  virtual Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                 const std::string& object,
                                                 const Metadata& metadata) = 0;
  // Stores an object from data, a checking reader: the declared size is at
  // most 5 TiB, and a read fails (never ends cleanly) when the signature, the
  // Content-MD5 or a checksum does not match, so a layer stores nothing it did
  // not read to io::Eof. An empty ETag in the answer is replaced by the MD5 of
  // what was read. metadata as for NewMultipartUpload.
  virtual Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                                       const std::string& object, PutReader& data,
                                       const Metadata& metadata) = 0;
  // Stores part part_id (1 to 10000) of an upload from data, checked as for
  // PutObject. An unknown upload: kInvalidUploadID. data may be kept past the
  // return through PutReader::Share.
  virtual Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket,
                                         const std::string& object, const std::string& upload_id,
                                         int part_id, PutReader& data) = 0;
  virtual Status ReloadFormat(const Context& ctx, bool dry_run) = 0;
  // Sets the bucket policy to a JSON document of at most 2 MiB.
  virtual Status SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                 const std::string& policy) = 0;
  // Called once when the process stops, after the server has stopped (or a
  // grace period for its requests has run out).
  virtual Status Shutdown(const Context& ctx) = 0;
  // Capacity figures (not called by the framework).
  virtual StorageInfoRecord StorageInfo(const Context& ctx) = 0;
};

// The framework's default operations for gateways.
class GatewayUnsupported : public ObjectLayer {
 public:
  Status ClearLocks(const Context&, const std::vector<VolumeLockInfo>&) override;
  Result<PartInfo> CopyObjectPart(const Context&, const std::string&, const std::string&,
                                  const std::string&, const std::string&, const std::string&, int,
                                  int64_t, int64_t, const ObjectInfo&) override;
  Status DeleteBucketPolicy(const Context&, const std::string&) override;
  Result<std::string> GetBucketPolicy(const Context&, const std::string&) override;
  Result<std::vector<HealResultItem>> HealBucket(const Context&, const std::string&, bool) override;
  Result<HealResultItem> HealFormat(const Context&, bool) override;
  Result<HealResultItem> HealObject(const Context&, const std::string&, const std::string&,
                                    bool) override;
  bool IsEncryptionSupported() override { return false; }
  bool IsNotificationSupported() override { return false; }
  Result<std::vector<BucketInfo>> ListBucketsHeal(const Context&) override;
  Result<std::vector<VolumeLockInfo>> ListLocks(const Context&, const std::string&,
                                                const std::string&,
                                                std::chrono::nanoseconds) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  int) override;
  Result<ListObjectsInfo> ListObjectsHeal(const Context&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, int) override;
  Status ReloadFormat(const Context&, bool) override;
  Status SetBucketPolicy(const Context&, const std::string&, const std::string&) override;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Name() = 0;
  virtual Result<std::shared_ptr<ObjectLayer>> NewGatewayLayer(const Credentials& creds) = 0;
  virtual bool Production() = 0;
};

}  // namespace nyrda::s3
