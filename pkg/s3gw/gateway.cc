/*
 * Builds the gateway and holds the steps its layer shares. An upload passes through putObject,
 * which opens the bucket, and putObjectIn, which stores the bytes and opens the object again to
 * describe it. uploadOptions prepares metadata on the way in, and objectInfo reads it on the way
 * out. lockError and tooManyTransfers give the answers for a request that gets no lock or no
 * transfer slot.
 */
#include "pkg/s3gw/gateway.h"

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/etag.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/auth/auth.h"
#include "platform/utf8/utf8.h"

namespace nyrda::s3gw {

// The static is set once, on the first call, even when threads race for it; kScope below makes
// that call during start-up.
monitor::Scope& mon() {
  static monitor::Scope& scope = monitor::Package("pkg/s3gw");
  return scope;
}

namespace {
// The scope exists from program start.
[[maybe_unused]] const monitor::Scope& kScope = mon();
}  // namespace

Gateway::Gateway(libuplink::Project project, const Key& rootEncKey, CipherSuite pathCipher,
                 EncryptionParameters encryption, RedundancyScheme redundancy,
                 memory::Size segmentSize, std::shared_ptr<MultipartUploads> multipart,
                 const Limits& limits)
    : project_(std::move(project)),
      rootEncKey_(rootEncKey),
      pathCipher_(pathCipher),
      encryption_(encryption),
      redundancy_(redundancy),
      segmentSize_(segmentSize),
      multipart_(std::move(multipart)),
      limits_(limits),
      locks_(limits.LockWait),
      transfers_(limits.MaxTransfers) {}

// This body runs before any member is destroyed. Without the abort, the join in tasks_ could wait
// on an upload whose client has yet to send more parts.
Gateway::~Gateway() {
  // Pending uploads end with this error; tasks_ then joins their tasks.
  multipart_->AbortAll(Error.New("the gateway is shutting down"));
}

std::shared_ptr<Gateway> NewNyrdaGateway(libuplink::Project project, const Key& rootEncKey,
                                         CipherSuite pathCipher, EncryptionParameters encryption,
                                         RedundancyScheme redundancy, memory::Size segmentSize,
                                         const Limits& limits) {
  return std::make_shared<Gateway>(
      std::move(project), rootEncKey, pathCipher, encryption, redundancy, segmentSize,
      std::make_shared<MultipartUploads>(limits.MaxPendingUploads, limits.UploadIdleTime,
                                         limits.CompletedUploadsKept),
      limits);
}

std::string Gateway::Name() { return "nyrda"; }

Result<std::shared_ptr<s3::ObjectLayer>> Gateway::NewGatewayLayer(const s3::Credentials&) {
  // shared_from_this needs a gateway already owned by a shared_ptr, as NewNyrdaGateway makes it;
  // one built on the stack would throw std::bad_weak_ptr here.
  return std::shared_ptr<s3::ObjectLayer>(std::make_shared<gatewayLayer>(shared_from_this()));
}

Result<libuplink::Bucket> Gateway::openBucket(const Context& ctx, const std::string& bucket) const {
  libuplink::EncryptionAccess access;
  access.Key = rootEncKey_;
  // The empty object name is there because opening a bucket concerns no object; a missing bucket b
  // answers "Bucket not found: b".
  return converted(project_.OpenBucket(ctx, bucket, &access), bucket, "");
}

Result<s3::ObjectInfo> Gateway::putObject(const Context& ctx, const std::string& bucket,
                                          const std::string& path, io::Reader& reader,
                                          libuplink::UploadOptions options) const {
  auto b = NY_TRY(openBucket(ctx, bucket));
  return errs::WithClose(putObjectIn(ctx, b, bucket, path, reader, std::move(options)), b.Close());
}

Result<s3::ObjectInfo> Gateway::putObjectIn(const Context& ctx, const libuplink::Bucket& b,
                                            const std::string& bucket, const std::string& path,
                                            io::Reader& reader,
                                            libuplink::UploadOptions options) const {
  // UploadObject reports only success or failure, so the stored size, time and metadata come from
  // opening the object afterwards. The caller's exclusive hold on the key keeps another writer in
  // this process from replacing the object in between. If that open fails, the call fails although
  // the upload succeeded.
  NY_RETURN_IF_ERROR(convertError(b.UploadObject(ctx, path, reader, &options), bucket, ""));
  auto obj = NY_TRY(converted(b.OpenObject(ctx, path), bucket, path));
  return errs::WithClose(Result<s3::ObjectInfo>(objectInfo(obj.Meta)), obj.Close());
}

void Gateway::abortPendingUploads(const std::string& bucket, const std::string& object) {
  multipart_->AbortAt(bucket, object, Error.New("aborted by another upload to the same location"));
}

nyrda::Error lockError(KeyLocks::Failure failure, const std::string& bucket,
                       const std::string& object) {
  // Every failure other than Written becomes SlowDown, and so would a new value added to
  // KeyLocks::Failure.
  if (failure == KeyLocks::Written) return s3::ObjectNotFound(bucket, object);
  return s3::SlowDown("another request is reading or writing the object; try again");
}

nyrda::Error tooManyTransfers() {
  return s3::SlowDown("the gateway runs its most transfers at once; try again");
}

s3::ObjectInfo objectInfo(const libuplink::ObjectMeta& meta) {
  s3::ObjectInfo info;
  info.bucket = meta.Bucket;
  info.name = meta.Path;
  info.mod_time = meta.Modified;
  info.size = meta.Size;
  info.user_defined = meta.Metadata;
  // Must follow the copy of the metadata: takeETag erases its entry from info.user_defined, and
  // copying afterwards would bring the internal key back into what clients see.
  info.etag = takeETag(meta.Checksum, info.user_defined);
  info.content_type = meta.ContentType;
  return info;
}

Result<libuplink::UploadOptions> uploadOptions(const s3::Metadata& metadata) {
  for (const auto& [k, v] : metadata) {
    // All entries are checked before any is copied. The key selects the message: a bad value under
    // "content-type" names the content type, while a bad byte in another key or value names the
    // metadata.
    if (!utf8::Valid(k) || !utf8::Valid(v)) {
      return Unexpected(s3::auth::kInvalidArgument.New(k == "content-type"
                                                           ? "the content type is not valid UTF-8"
                                                           : "metadata must be valid UTF-8"));
    }
  }
  libuplink::UploadOptions opts;
  opts.Metadata = metadata;
  // The match is exact and lower case. {"content-type": "text/plain", "color": "red"} gives
  // ContentType "text/plain" and leaves only color in Metadata. The value is copied before the
  // erase, which destroys it; without the entry, ContentType keeps its initial value.
  if (auto it = opts.Metadata.find("content-type"); it != opts.Metadata.end()) {
    opts.ContentType = it->second;
    opts.Metadata.erase(it);
  }
  return opts;
}

}  // namespace nyrda::s3gw
