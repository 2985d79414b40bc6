// Bucket operations of the object layer.
#include "pkg/nyrda/errors.h"
#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

Status gatewayLayer::MakeBucketWithLocation(const Context& rctx, const std::string& bucket,
                                            const std::string&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "MakeBucketWithLocation");
  const Gateway& g = *gateway_;
  auto info = g.project_.GetBucketInfo(ctx, bucket);
  if (info) return task.Done(Status(Unexpected(s3::BucketAlreadyExists(bucket))));
  if (!info.error().Has(ErrBucketNotFound)) {
    return task.Done(Status(Unexpected(convertError(info.error(), bucket, ""))));
  }
  libuplink::BucketConfig cfg;
  cfg.PathCipher = g.pathCipher_;
  cfg.EncryptionParameters = g.encryption_;
  cfg.Volatile.RedundancyScheme = g.redundancy_;
  cfg.Volatile.SegmentsSize = g.segmentSize_;
  auto created = g.project_.CreateBucket(ctx, bucket, &cfg);
  if (!created) return task.Done(Status(Unexpected(convertError(created.error(), bucket, ""))));
  return task.Done(Ok());
}

Result<s3::BucketInfo> gatewayLayer::GetBucketInfo(const Context& rctx,
                                                   const std::string& bucket) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetBucketInfo");
  auto info = gateway_->project_.GetBucketInfo(ctx, bucket);
  if (!info) {
    return task.Done(Result<s3::BucketInfo>(
        Unexpected(convertError(info.error(), bucket, ""))));
  }
  return task.Done(Result<s3::BucketInfo>(s3::BucketInfo{info->first.Name, info->first.Created}));
}

Result<std::vector<s3::BucketInfo>> gatewayLayer::ListBuckets(const Context& rctx) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListBuckets");
  std::vector<s3::BucketInfo> out;
  BucketListOptions opts;
  opts.Direction = After;
  opts.Limit = 0;
  for (;;) {
    auto page = gateway_->project_.ListBuckets(ctx, &opts);
    if (!page) {
      return task.Done(Result<std::vector<s3::BucketInfo>>(Unexpected(convertError(page.error(), "", ""))));
    }
    for (const auto& b : page->Items) out.push_back({b.Name, b.Created});
    // A page that claims more but holds nothing ends the listing.
    if (!page->More || page->Items.empty()) break;
    opts.Cursor = page->Items.back().Name;
  }
  return task.Done(Result<std::vector<s3::BucketInfo>>(std::move(out)));
}

Result<bool> Gateway::bucketEmpty(const Context& ctx, const std::string& bucket) const {
  auto b = NY_TRY(openBucket(ctx, bucket));
  ListOptions opts;
  opts.Recursive = true;
  opts.Direction = After;
  opts.Limit = 1;
  auto page = b.ListObjects(ctx, &opts);
  Result<bool> empty = page ? Result<bool>(page->Items.empty())
                            : Result<bool>(Unexpected(convertError(page.error(), bucket, "")));
  return errs::WithClose(std::move(empty), b.Close());
}

Status gatewayLayer::DeleteBucket(const Context& rctx, const std::string& bucket) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "DeleteBucket");
  return task.Done(threadsBounded([&]() -> Status {
    auto empty = gateway_->bucketEmpty(ctx, bucket);
    if (!empty) return Unexpected(convertError(empty.error(), bucket, ""));
    if (!*empty) return Unexpected(s3::BucketNotEmpty(bucket));
    // A pending multipart upload has no object yet but may have segments
    // committed: it ends, and its task removes them, before the bucket goes.
    for (const auto& upload :
         gateway_->multipart_->AbortIn(bucket, Error.New("the bucket is being deleted"))) {
      (void)upload->Wait();
    }
    auto relist = gateway_->levels_.EndsOnReturn(bucket);
    return convertError(gateway_->project_.DeleteBucket(ctx, bucket), bucket, "");
  }));
}

Status gatewayLayer::Shutdown(const Context& rctx) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "Shutdown");
  return task.Done(Ok());
}

s3::StorageInfoRecord gatewayLayer::StorageInfo(const Context&) { return {}; }

}  // namespace nyrda::s3gw
