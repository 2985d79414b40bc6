// Object operations of the object layer, each under the per-object locks
// described in gateway.h.
#include <algorithm>
#include <limits>

#include "internal/sync2/copy.h"
#include "pkg/s3gw/body_spool.h"
#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/etag.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/errs/close_guard.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

namespace {

// The largest write of a GET's body to the client.
constexpr int64_t kResponseWriteSize = 256 << 10;

}  // namespace

Result<s3::ObjectInfo> gatewayLayer::PutObject(const Context& rctx, const std::string& bucket,
                                               const std::string& object, s3::PutReader& data,
                                               const s3::Metadata& metadata) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "PutObject");
  return task.Done(threadsBounded([&]() -> Result<s3::ObjectInfo> {
    auto opts = NY_TRY(uploadOptions(metadata));
    auto slot = gateway_->transfers_.TryTake();
    if (!slot) return Unexpected(tooManyTransfers());
    auto b = NY_TRY(gateway_->openBucket(ctx, bucket));
    // The spool, the key lock and the relisting end before the bucket closes.
    auto put = [&]() -> Result<s3::ObjectInfo> {
      // A body of at most one segment is received whole, and so checked,
      // before the upload deletes the object it replaces: a body cut off or
      // failing its digests leaves that object alone.
      std::unique_ptr<BodySpool> spool;
      if (const int64_t size = data.Size(); size >= 0 && size <= b.Volatile.SegmentsSize.Int64()) {
        spool = NY_TRY(BodySpool::Receive(data));
      }
      gateway_->abortPendingUploads(bucket, object);
      auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Exclusive}});
      if (!held) return Unexpected(lockError(held.error(), bucket, object));
      auto relist = gateway_->levels_.EndsOnReturn(bucket, object);
      io::Reader& body = spool ? static_cast<io::Reader&>(*spool) : data;
      if (spool) opts.Metadata[std::string(kETagKey)] = spool->HexMD5();
      return gateway_->putObjectIn(ctx, b, bucket, object, body, std::move(opts));
    };
    return errs::WithClose(put(), b.Close());
  }));
}

Result<s3::ObjectInfo> gatewayLayer::GetObjectInfo(const Context& rctx, const std::string& bucket,
                                                   const std::string& object) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetObjectInfo");
  return task.Done(threadsBounded([&]() -> Result<s3::ObjectInfo> {
    auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Shared}});
    if (!held) return Unexpected(lockError(held.error(), bucket, object));
    auto b = NY_TRY(gateway_->openBucket(ctx, bucket));
    errs::CloseGuard closing;
    closing.Defer([&] { return b.Close(); });
    auto obj = NY_TRY(closing.Check(converted(b.OpenObject(ctx, object), bucket, object)));
    closing.Defer([&] { return obj.Close(); });
    return closing.Finish(Result<s3::ObjectInfo>(objectInfo(obj.Meta)));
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
    if (!slot) return Unexpected(tooManyTransfers());
    // Held until the last byte is written.
    auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Shared}});
    if (!held) return Unexpected(lockError(held.error(), bucket, object));
    auto b = NY_TRY(gateway_->openBucket(ctx, bucket));
    errs::CloseGuard closing;
    closing.Defer([&] { return b.Close(); });
    auto obj = NY_TRY(closing.Check(converted(b.OpenObject(ctx, object), bucket, object)));
    closing.Defer([&] { return obj.Close(); });
    // Nothing is written yet, so the head is not out: a changed object
    // still gets an answer of its own.
    if (auto head = s3::HeadInfo(ctx); head && !sameObject(*head, objectInfo(obj.Meta))) {
      return closing.Finish(Status(
          Unexpected(s3::SlowDown("the object changed while it was being read; try again"))));
    }
    const int64_t size = obj.Meta.Size;
    // Written so that no sum can overflow: start + length > size.
    if (start < 0 || length < -1 || start > size || (length > size - start)) {
      // The end the request names; one past what 64 bits hold reads as the largest.
      int64_t end = 0;
      if (__builtin_add_overflow(start, length, &end)) {
        end = std::numeric_limits<int64_t>::max();
      }
      return closing.Finish(Status(Unexpected(s3::InvalidRange(start, end, size))));
    }
    auto rd =
        NY_TRY(closing.Check(converted(obj.DownloadRange(ctx, start, length), bucket, object)));
    closing.Defer([&] { return rd->Close(); });
    // The download hands out one cipher block (about 1 KiB) a read; gathered,
    // the client's socket takes the range in a few large writes instead of a
    // system call (and a wake-up of the client) per block.
    const int64_t left = length < 0 ? size - start : length;
    const auto gather = static_cast<size_t>(std::clamp<int64_t>(left, 1, kResponseWriteSize));
    auto copied = sync2::CopyGathered(ctx, writer, *rd, gather);
    return closing.Finish(copied ? Ok() : Status(Unexpected(copied.error())));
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
    return task.Done(Result<s3::ObjectInfo>(Unexpected(s3::auth::kInvalidRequest.New(
        "This copy request is illegal because it is trying to copy an object to itself without "
        "changing the object's metadata, storage class, website redirect location or "
        "encryption attributes."))));
  }
  return task.Done(threadsBounded([&]() -> Result<s3::ObjectInfo> {
    auto slot = gateway_->transfers_.TryTake();
    if (!slot) return Unexpected(tooManyTransfers());
    gateway_->abortPendingUploads(dst_bucket, dst_object);
    auto held = gateway_->locks_.Lock({{src_bucket, src_object, KeyLocks::Shared},
                                       {dst_bucket, dst_object, KeyLocks::Exclusive}});
    if (!held) {
      // Only the source is read, only the destination waited for.
      return Unexpected(held.error() == KeyLocks::Written
                            ? lockError(KeyLocks::Written, src_bucket, src_object)
                            : lockError(KeyLocks::Busy, dst_bucket, dst_object));
    }
    auto relist = gateway_->levels_.EndsOnReturn(dst_bucket, dst_object);

    auto b = NY_TRY(gateway_->openBucket(ctx, src_bucket));
    errs::CloseGuard closing;
    closing.Defer([&] { return b.Close(); });
    auto obj =
        NY_TRY(closing.Check(converted(b.OpenObject(ctx, src_object), src_bucket, src_object)));
    closing.Defer([&] { return obj.Close(); });
    // The framework's record of the source carries the metadata the copy
    // gets: the source's own, or the request's under the REPLACE
    // directive. It was made before the locks were taken; a source
    // replaced since must not lend its metadata to other bytes.
    const s3::ObjectInfo now = objectInfo(obj.Meta);
    if (now.mod_time != src_info.mod_time || now.size != src_info.size) {
      return closing.Finish(Result<s3::ObjectInfo>(
          Unexpected(s3::SlowDown("the source changed while it was being copied; try again"))));
    }
    s3::Metadata metadata = src_info.user_defined;
    metadata["content-type"] = src_info.content_type;
    auto opts = NY_TRY(closing.Check(uploadOptions(metadata)));
    // The same bytes, so the same MD5.
    if (!now.etag.empty()) opts.Metadata[std::string(kETagKey)] = now.etag;
    auto rd =
        NY_TRY(closing.Check(converted(obj.DownloadRange(ctx, 0, -1), src_bucket, src_object)));
    closing.Defer([&] { return rd->Close(); });
    opts.Expires = obj.Meta.Expires;
    opts.Volatile.EncryptionParameters = obj.Meta.Volatile.EncryptionParameters;
    opts.Volatile.RedundancyScheme = obj.Meta.Volatile.RedundancyScheme;
    return closing.Finish(gateway_->putObject(ctx, dst_bucket, dst_object, *rd, std::move(opts)));
  }));
}

Status gatewayLayer::DeleteObject(const Context& rctx, const std::string& bucket,
                                  const std::string& object) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "DeleteObject");
  return task.Done(threadsBounded([&]() -> Status {
    auto b = NY_TRY(gateway_->openBucket(ctx, bucket));
    errs::CloseGuard closing;
    closing.Defer([&] { return b.Close(); });
    gateway_->abortPendingUploads(bucket, object);
    auto held = gateway_->locks_.Lock({{bucket, object, KeyLocks::Exclusive}});
    if (!held) return closing.Finish(Status(Unexpected(lockError(held.error(), bucket, object))));
    auto relist = gateway_->levels_.EndsOnReturn(bucket, object);
    return closing.Finish(convertError(b.DeleteObject(ctx, object), bucket, object));
  }));
}

}  // namespace nyrda::s3gw
