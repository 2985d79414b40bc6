// Object operations of the object layer, each under the per-object locks
// described in gateway.h.
#include <limits>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

namespace {

template <typename T>
Result<T> Fail(const nyrda::Error& e) {
  return std::unexpected(e);
}

}  // namespace

Result<s3::ObjectInfo> gatewayLayer::PutObject(const Context& rctx, const std::string& bucket,
                                               const std::string& object, s3::PutReader& data,
                                               const s3::Metadata& metadata) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "PutObject");
  auto opts = uploadOptions(metadata);
  if (!opts) return task.Done(Fail<s3::ObjectInfo>(opts.error()));
  gateway_->abortPendingUploads(bucket, object);
  auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Exclusive}});
  auto relist = gateway_->levels_.EndsOnReturn(bucket, object);
  return task.Done(gateway_->putObject(ctx, bucket, object, data, std::move(*opts)));
}

Result<s3::ObjectInfo> gatewayLayer::GetObjectInfo(const Context& rctx, const std::string& bucket,
                                                   const std::string& object) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetObjectInfo");
  auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Shared}});
  if (!held) return task.Done(Fail<s3::ObjectInfo>(s3::ObjectNotFound(bucket, object)));
  auto b = gateway_->openBucket(ctx, bucket);
  if (!b) return task.Done(Fail<s3::ObjectInfo>(b.error()));
  auto run = [&]() -> Result<s3::ObjectInfo> {
    auto obj = b->OpenObject(ctx, object);
    if (!obj) return Fail<s3::ObjectInfo>(convertError(obj.error(), bucket, object));
    return withClose(Result<s3::ObjectInfo>(objectInfo(obj->Meta)), obj->Close());
  };
  return task.Done(withClose(run(), b->Close()));
}

Status gatewayLayer::GetObject(const Context& rctx, const std::string& bucket,
                               const std::string& object, int64_t start, int64_t length,
                               io::Writer& writer, const std::string&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetObject");
  // Held until the last byte is written.
  auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Shared}});
  if (!held) return task.Done(Status(std::unexpected(s3::ObjectNotFound(bucket, object))));
  auto b = gateway_->openBucket(ctx, bucket);
  if (!b) return task.Done(Status(std::unexpected(b.error())));
  auto run = [&]() -> Status {
    auto obj = b->OpenObject(ctx, object);
    if (!obj) return std::unexpected(convertError(obj.error(), bucket, object));
    auto copy = [&]() -> Status {
      const int64_t size = obj->Meta.Size;
      // Written so that no sum can overflow: start + length > size.
      if (start < 0 || length < -1 || start > size || (length > size - start)) {
        // The end the request names; one past what 64 bits hold reads as the largest.
        int64_t end = 0;
        if (__builtin_add_overflow(start, length, &end)) end = std::numeric_limits<int64_t>::max();
        return std::unexpected(s3::InvalidRange(start, end, size));
      }
      auto rd = obj->DownloadRange(ctx, start, length);
      if (!rd) return std::unexpected(convertError(rd.error(), bucket, object));
      auto copied = io::Copy(writer, **rd);
      Status st = copied ? Ok() : Status(std::unexpected(copied.error()));
      return errs::Combine(st, (*rd)->Close());
    };
    return errs::Combine(copy(), obj->Close());
  };
  return task.Done(errs::Combine(run(), b->Close()));
}

Result<s3::ObjectInfo> gatewayLayer::CopyObject(const Context& rctx, const std::string& src_bucket,
                                                const std::string& src_object,
                                                const std::string& dst_bucket,
                                                const std::string& dst_object,
                                                const s3::ObjectInfo&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "CopyObject");
  if (src_bucket == dst_bucket && src_object == dst_object) {
    // The upload would delete the source before reading it.
    return task.Done(Fail<s3::ObjectInfo>(s3::auth::kInvalidRequest.New(
        "This copy request is illegal because it is trying to copy an object to itself without "
        "changing the object's metadata, storage class, website redirect location or "
        "encryption attributes.")));
  }
  gateway_->abortPendingUploads(dst_bucket, dst_object);
  auto held = gateway_->locks_.Lock({{src_bucket, src_object, KeyLocks::Shared},
                                     {dst_bucket, dst_object, KeyLocks::Exclusive}});
  auto relist = gateway_->levels_.EndsOnReturn(dst_bucket, dst_object);
  if (!held) return task.Done(Fail<s3::ObjectInfo>(s3::ObjectNotFound(src_bucket, src_object)));

  auto b = gateway_->openBucket(ctx, src_bucket);
  if (!b) return task.Done(Fail<s3::ObjectInfo>(b.error()));
  auto run = [&]() -> Result<s3::ObjectInfo> {
    auto obj = b->OpenObject(ctx, src_object);
    if (!obj) return Fail<s3::ObjectInfo>(convertError(obj.error(), src_bucket, src_object));
    auto copy = [&]() -> Result<s3::ObjectInfo> {
      auto rd = obj->DownloadRange(ctx, 0, -1);
      if (!rd) return Fail<s3::ObjectInfo>(convertError(rd.error(), src_bucket, src_object));
      libuplink::UploadOptions opts;
      opts.ContentType = obj->Meta.ContentType;
      opts.Metadata = obj->Meta.Metadata;
      opts.Expires = obj->Meta.Expires;
      opts.Volatile.EncryptionParameters = obj->Meta.Volatile.EncryptionParameters;
      opts.Volatile.RedundancyScheme = obj->Meta.Volatile.RedundancyScheme;
      auto info = gateway_->putObject(ctx, dst_bucket, dst_object, **rd, std::move(opts));
      return withClose(std::move(info), (*rd)->Close());
    };
    return withClose(copy(), obj->Close());
  };
  return task.Done(withClose(run(), b->Close()));
}

Status gatewayLayer::DeleteObject(const Context& rctx, const std::string& bucket,
                                  const std::string& object) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "DeleteObject");
  auto b = gateway_->openBucket(ctx, bucket);
  if (!b) return task.Done(Status(std::unexpected(b.error())));
  gateway_->abortPendingUploads(bucket, object);
  auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Exclusive}});
  auto relist = gateway_->levels_.EndsOnReturn(bucket, object);
  Status st = convertError(b->DeleteObject(ctx, object), bucket, object);
  return task.Done(errs::Combine(st, b->Close()));
}

}  // namespace nyrda::s3gw
