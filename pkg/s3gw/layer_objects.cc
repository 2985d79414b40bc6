// Object operations of the object layer, each under the per-object locks
// described in gateway.h.
#include <limits>

#include "pkg/s3gw/body_spool.h"
#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/etag.h"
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
  return task.Done(threadsBounded([&]() -> Result<s3::ObjectInfo> {
    auto opts = NY_TRY(uploadOptions(metadata));
    auto slot = gateway_->transfers_.TryTake();
    if (!slot) return Fail<s3::ObjectInfo>(tooManyTransfers());
    auto b = NY_TRY(gateway_->openBucket(ctx, bucket));
    auto run = [&]() -> Result<s3::ObjectInfo> {
      // A body of at most one segment is received whole, and so checked,
      // before the upload deletes the object it replaces: a body cut off or
      // failing its digests leaves that object alone.
      std::unique_ptr<BodySpool> spool;
      if (const int64_t size = data.Size();
          size >= 0 && size <= b.Volatile.SegmentsSize.Int64()) {
        spool = NY_TRY(BodySpool::Receive(data));
      }
      gateway_->abortPendingUploads(bucket, object);
      auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Exclusive}});
      if (!held) return Fail<s3::ObjectInfo>(lockError(held.error(), bucket, object));
      auto relist = gateway_->levels_.EndsOnReturn(bucket, object);
      io::Reader& body = spool ? static_cast<io::Reader&>(*spool) : data;
      if (spool) opts.Metadata[std::string(kETagKey)] = spool->HexMD5();
      return gateway_->putObjectIn(ctx, b, bucket, object, body, std::move(opts));
    };
    return withClose(run(), b.Close());
  }));
}

Result<s3::ObjectInfo> gatewayLayer::GetObjectInfo(const Context& rctx, const std::string& bucket,
                                                   const std::string& object) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetObjectInfo");
  return task.Done(threadsBounded([&]() -> Result<s3::ObjectInfo> {
    auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Shared}});
    if (!held) return Fail<s3::ObjectInfo>(lockError(held.error(), bucket, object));
    auto b = NY_TRY(gateway_->openBucket(ctx, bucket));
    auto run = [&]() -> Result<s3::ObjectInfo> {
      auto obj = b.OpenObject(ctx, object);
      if (!obj) return Fail<s3::ObjectInfo>(convertError(obj.error(), bucket, object));
      return withClose(Result<s3::ObjectInfo>(objectInfo(obj->Meta)), obj->Close());
    };
    return withClose(run(), b.Close());
  }));
}

namespace {

// Whether the object opened now is the one a GET's head was made from: a
// writer may have replaced it between the framework's two calls.
bool sameObject(const s3::ObjectInfo& head, const s3::ObjectInfo& now) {
  return head.mod_time == now.mod_time && head.size == now.size && head.etag == now.etag &&
         head.content_type == now.content_type && head.user_defined == now.user_defined;
}

}  // namespace

Status gatewayLayer::GetObject(const Context& rctx, const std::string& bucket,
                               const std::string& object, int64_t start, int64_t length,
                               io::Writer& writer, const std::string&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetObject");
  return task.Done(threadsBounded([&]() -> Status {
    auto slot = gateway_->transfers_.TryTake();
    if (!slot) return std::unexpected(tooManyTransfers());
    // Held until the last byte is written.
    auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Shared}});
    if (!held) return std::unexpected(lockError(held.error(), bucket, object));
    auto b = gateway_->openBucket(ctx, bucket);
    if (!b) return std::unexpected(b.error());
    auto run = [&]() -> Status {
      auto obj = b->OpenObject(ctx, object);
      if (!obj) return std::unexpected(convertError(obj.error(), bucket, object));
      auto copy = [&]() -> Status {
        // Nothing is written yet, so the head is not out: a changed object
        // still gets an answer of its own.
        if (auto head = s3::HeadInfo(ctx); head && !sameObject(*head, objectInfo(obj->Meta))) {
          return std::unexpected(
              s3::SlowDown("the object changed while it was being read; try again"));
        }
        const int64_t size = obj->Meta.Size;
        // Written so that no sum can overflow: start + length > size.
        if (start < 0 || length < -1 || start > size || (length > size - start)) {
          // The end the request names; one past what 64 bits hold reads as the largest.
          int64_t end = 0;
          if (__builtin_add_overflow(start, length, &end)) {
            end = std::numeric_limits<int64_t>::max();
          }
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
    return errs::Combine(run(), b->Close());
  }));
}

Result<s3::ObjectInfo> gatewayLayer::CopyObject(const Context& rctx, const std::string& src_bucket,
                                                const std::string& src_object,
                                                const std::string& dst_bucket,
                                                const std::string& dst_object,
                                                const s3::ObjectInfo& src_info) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "CopyObject");
  if (src_bucket == dst_bucket && src_object == dst_object) {
    // The upload would delete the source before reading it.
    return task.Done(Fail<s3::ObjectInfo>(s3::auth::kInvalidRequest.New(
        "This copy request is illegal because it is trying to copy an object to itself without "
        "changing the object's metadata, storage class, website redirect location or "
        "encryption attributes.")));
  }
  return task.Done(threadsBounded([&]() -> Result<s3::ObjectInfo> {
    auto slot = gateway_->transfers_.TryTake();
    if (!slot) return Fail<s3::ObjectInfo>(tooManyTransfers());
    gateway_->abortPendingUploads(dst_bucket, dst_object);
    auto held = gateway_->locks_.Lock({{src_bucket, src_object, KeyLocks::Shared},
                                       {dst_bucket, dst_object, KeyLocks::Exclusive}});
    if (!held) {
      // Only the source is read, only the destination waited for.
      return Fail<s3::ObjectInfo>(held.error() == KeyLocks::Written
                                      ? lockError(KeyLocks::Written, src_bucket, src_object)
                                      : lockError(KeyLocks::Busy, dst_bucket, dst_object));
    }
    auto relist = gateway_->levels_.EndsOnReturn(dst_bucket, dst_object);

    auto b = gateway_->openBucket(ctx, src_bucket);
    if (!b) return Fail<s3::ObjectInfo>(b.error());
    auto run = [&]() -> Result<s3::ObjectInfo> {
      auto obj = b->OpenObject(ctx, src_object);
      if (!obj) return Fail<s3::ObjectInfo>(convertError(obj.error(), src_bucket, src_object));
      auto copy = [&]() -> Result<s3::ObjectInfo> {
        // The framework's record of the source carries the metadata the copy
        // gets: the source's own, or the request's under the REPLACE
        // directive. It was made before the locks were taken; a source
        // replaced since must not lend its metadata to other bytes.
        const s3::ObjectInfo now = objectInfo(obj->Meta);
        if (now.mod_time != src_info.mod_time || now.size != src_info.size) {
          return Fail<s3::ObjectInfo>(
              s3::SlowDown("the source changed while it was being copied; try again"));
        }
        s3::Metadata metadata = src_info.user_defined;
        metadata["content-type"] = src_info.content_type;
        auto opts = NY_TRY(uploadOptions(metadata));
        // The same bytes, so the same MD5.
        if (!now.etag.empty()) opts.Metadata[std::string(kETagKey)] = now.etag;
        auto rd = obj->DownloadRange(ctx, 0, -1);
        if (!rd) return Fail<s3::ObjectInfo>(convertError(rd.error(), src_bucket, src_object));
        opts.Expires = obj->Meta.Expires;
        opts.Volatile.EncryptionParameters = obj->Meta.Volatile.EncryptionParameters;
        opts.Volatile.RedundancyScheme = obj->Meta.Volatile.RedundancyScheme;
        auto info = gateway_->putObject(ctx, dst_bucket, dst_object, **rd, std::move(opts));
        return withClose(std::move(info), (*rd)->Close());
      };
      return withClose(copy(), obj->Close());
    };
    return withClose(run(), b->Close());
  }));
}

Status gatewayLayer::DeleteObject(const Context& rctx, const std::string& bucket,
                                  const std::string& object) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "DeleteObject");
  return task.Done(threadsBounded([&]() -> Status {
    auto b = gateway_->openBucket(ctx, bucket);
    if (!b) return std::unexpected(b.error());
    gateway_->abortPendingUploads(bucket, object);
    auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Exclusive}});
    if (!held) {
      return errs::Combine(Status(std::unexpected(lockError(held.error(), bucket, object))),
                           b->Close());
    }
    auto relist = gateway_->levels_.EndsOnReturn(bucket, object);
    Status st = convertError(b->DeleteObject(ctx, object), bucket, object);
    return errs::Combine(st, b->Close());
  }));
}

}  // namespace nyrda::s3gw
