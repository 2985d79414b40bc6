// Bucket operations of the object layer.
#include "pkg/nyrda/errors.h"
#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/errs/close_guard.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

Status gatewayLayer::MakeBucketWithLocation(const Context& rctx, const std::string& bucket,
                                            const std::string&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "MakeBucketWithLocation");
  return task.Done(makeBucket(ctx, bucket));
}

Status gatewayLayer::makeBucket(const Context& ctx, const std::string& bucket) {
  const Gateway& g = *gateway_;
  auto info = g.project_.GetBucketInfo(ctx, bucket);
  if (info) return Unexpected(s3::BucketAlreadyExists(bucket));
  if (!info.error().Has(ErrBucketNotFound)) {
    return Unexpected(convertError(info.error(), bucket, ""));
  }
  libuplink::BucketConfig cfg;
  cfg.PathCipher = g.pathCipher_;
  cfg.EncryptionParameters = g.encryption_;
  cfg.Volatile.RedundancyScheme = g.redundancy_;
  cfg.Volatile.SegmentsSize = g.segmentSize_;
  NY_RETURN_IF_ERROR(converted(g.project_.CreateBucket(ctx, bucket, &cfg), bucket, ""));
  return Ok();
}

Result<s3::BucketInfo> gatewayLayer::GetBucketInfo(const Context& rctx, const std::string& bucket) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "GetBucketInfo");
  return task.Done(bucketInfo(ctx, bucket));
}

Result<s3::BucketInfo> gatewayLayer::bucketInfo(const Context& ctx, const std::string& bucket) {
  auto info = NY_TRY(converted(gateway_->project_.GetBucketInfo(ctx, bucket), bucket, ""));
  return s3::BucketInfo{info.first.Name, info.first.Created};
}

Result<std::vector<s3::BucketInfo>> gatewayLayer::ListBuckets(const Context& rctx) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListBuckets");
  return task.Done(listBuckets(ctx));
}

Result<std::vector<s3::BucketInfo>> gatewayLayer::listBuckets(const Context& ctx) {
  std::vector<s3::BucketInfo> out;
  BucketListOptions opts;
  opts.Direction = After;
  opts.Limit = 0;
  for (;;) {
    auto page = NY_TRY(converted(gateway_->project_.ListBuckets(ctx, &opts), "", ""));
    for (const auto& b : page.Items) out.push_back({b.Name, b.Created});
    // A page that claims more but holds nothing ends the listing.
    if (!page.More || page.Items.empty()) break;
    opts.Cursor = page.Items.back().Name;
  }
  return out;
}

Result<bool> Gateway::bucketEmpty(const Context& ctx, const std::string& bucket) const {
  auto b = NY_TRY(openBucket(ctx, bucket));
  errs::CloseGuard closing;
  closing.Defer([&] { return b.Close(); });
  ListOptions opts;
  opts.Recursive = true;
  opts.Direction = After;
  opts.Limit = 1;
  auto page = NY_TRY(closing.Check(converted(b.ListObjects(ctx, &opts), bucket, "")));
  return closing.Finish(Result<bool>(page.Items.empty()));
}

Status gatewayLayer::DeleteBucket(const Context& rctx, const std::string& bucket) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "DeleteBucket");
  return task.Done(threadsBounded([&]() -> Status {
    const bool empty = NY_TRY(converted(gateway_->bucketEmpty(ctx, bucket), bucket, ""));
    if (!empty) return Unexpected(s3::BucketNotEmpty(bucket));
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

// Ends no pending upload and closes nothing: the tasks belong to the gateway, whose destructor
// aborts and joins them, and other layers may still be using it.
Status gatewayLayer::Shutdown(const Context& rctx) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "Shutdown");
  return task.Done(Ok());
}

// Answers with a value-initialised record; the library is not asked.
s3::StorageInfoRecord gatewayLayer::StorageInfo(const Context&) { return {}; }

}  // namespace nyrda::s3gw
