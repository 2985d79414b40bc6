// Multipart operations of the object layer: one ordinary object upload per
// multipart upload, started at its creation, fed by the parts' bodies in
// part ID order (multipart_stream.h).
#include <algorithm>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

namespace {

// An upload ID the registry does not know (or knows for another object)
// answers S3's 404 NoSuchUpload, so that clients do not retry it.
template <typename T>
Result<T> known(Result<T> r) {
  if (r) return r;
  return std::unexpected(s3::kInvalidUploadID.Wrap(r.error()));
}

}  // namespace

Result<std::string> gatewayLayer::NewMultipartUpload(const Context& rctx,
                                                     const std::string& bucket,
                                                     const std::string& object,
                                                     const s3::Metadata& metadata) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "NewMultipartUpload");
  using R = Result<std::string>;
  // Refused before anything is touched.
  if (auto opts = uploadOptions(metadata); !opts) return task.Done(R(std::unexpected(opts.error())));
  auto info = gateway_->project_.GetBucketInfo(ctx, bucket);
  if (!info) return task.Done(R(std::unexpected(convertError(info.error(), bucket, ""))));
  auto upload = NY_TRY(gateway_->multipart_->Create(bucket, object, metadata));
  Gateway* g = gateway_.get();
  g->tasks_.Start([g, ctx, upload] { g->runUpload(ctx, upload); });
  return task.Done(R(upload->ID));
}

void Gateway::runUpload(Context ctx, const std::shared_ptr<MultipartUpload>& upload) {
  auto task = mon().Task(ctx, "UploadTask");
  // Older uploads to the same location must end before this one writes.
  for (const auto& older : upload->TakeReplaced()) older->Wait();
  std::optional<nyrda::Error> failed;
  s3::ObjectInfo info;
  {
    auto held = locks_.Lock({{upload->Bucket, upload->Object, KeyLocks::Streaming}});
    auto relist = levels_.EndsOnReturn(upload->Bucket, upload->Object);
    if (auto err = upload->Stream->Err()) {
      // Aborted before it began: nothing is written, nothing deleted (a
      // writer that aborted it may have stored a newer object meanwhile).
      failed = *err;
    } else {
      // The upload's own copy of the metadata; the record's map stays as
      // the request gave it.
      libuplink::UploadOptions opts;
      opts.Metadata = upload->Metadata;
      if (auto it = opts.Metadata.find("content-type"); it != opts.Metadata.end()) {
        opts.ContentType = it->second;
        opts.Metadata.erase(it);
      }
      auto r = putObject(ctx, upload->Bucket, upload->Object, *upload->Stream, std::move(opts));
      if (r) {
        info = std::move(*r);
      } else {
        failed = r.error();
      }
    }
  }
  multipart_->RemoveByID(upload->ID);
  upload->Stream->End(failed);
  if (failed) {
    task.Fail(*failed);
    upload->fail(*failed);
  } else {
    task.Succeed();
    upload->complete(info);
  }
}

Result<s3::PartInfo> gatewayLayer::PutObjectPart(const Context& rctx, const std::string& bucket,
                                                 const std::string& object,
                                                 const std::string& upload_id, int part_id,
                                                 s3::PutReader& data) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "PutObjectPart");
  using R = Result<s3::PartInfo>;
  auto upload = known(gateway_->multipart_->Get(bucket, object, upload_id));
  if (!upload) return task.Done(R(std::unexpected(upload.error())));
  // The upload task may still touch a body after this request was released
  // (an abort cancels a body in the middle of a read): a shared body stays
  // alive for it; a body that cannot be shared is waited for.
  std::shared_ptr<s3::PutReader> body = data.Share();
  const bool borrowed = body == nullptr;
  if (borrowed) body = std::shared_ptr<s3::PutReader>(std::shared_ptr<void>(), &data);
  auto stream = (*upload)->Stream;
  auto part = stream->AddPart(part_id, body);
  if (!part) return task.Done(R(std::unexpected(part.error())));
  body.reset();
  if (Status st = stream->WaitReleased(*part, borrowed); !st) {
    return task.Done(R(std::unexpected(st.error())));
  }
  s3::PartInfo info;
  info.part_number = (*part)->Number;
  info.last_modified = Time::Now();
  info.etag = data.SHA256HexString();
  info.size = (*part)->Size();
  (*upload)->addCompletedPart(info);
  return task.Done(R(info));
}

Result<s3::ObjectInfo> gatewayLayer::CompleteMultipartUpload(
    const Context& rctx, const std::string& bucket, const std::string& object,
    const std::string& upload_id, const std::vector<s3::CompletePart>&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "CompleteMultipartUpload");
  using R = Result<s3::ObjectInfo>;
  auto upload = known(gateway_->multipart_->Remove(bucket, object, upload_id));
  if (!upload) return task.Done(R(std::unexpected(upload.error())));
  (*upload)->Stream->Close();
  auto result = (*upload)->Wait();
  if (result.Error) return task.Done(R(std::unexpected(*result.Error)));
  return task.Done(R(std::move(result.Info)));
}

Status gatewayLayer::AbortMultipartUpload(const Context& rctx, const std::string& bucket,
                                          const std::string& object,
                                          const std::string& upload_id) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "AbortMultipartUpload");
  auto upload = known(gateway_->multipart_->Remove(bucket, object, upload_id));
  if (!upload) return task.Done(Status(std::unexpected(upload.error())));
  nyrda::Error abort = Error.New("abort");
  (*upload)->Stream->Abort(abort);
  auto result = (*upload)->Wait();
  if (!result.Error || result.Error->Is(abort)) return task.Done(Ok());
  return task.Done(Status(std::unexpected(*result.Error)));
}

Result<s3::ListPartsInfo> gatewayLayer::ListObjectParts(const Context& rctx,
                                                        const std::string& bucket,
                                                        const std::string& object,
                                                        const std::string& upload_id,
                                                        int part_number_marker, int max_parts) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListObjectParts");
  using R = Result<s3::ListPartsInfo>;
  auto upload = known(gateway_->multipart_->Get(bucket, object, upload_id));
  if (!upload) return task.Done(R(std::unexpected(upload.error())));
  auto parts = (*upload)->getCompletedParts();
  std::stable_sort(parts.begin(), parts.end(), [](const s3::PartInfo& a, const s3::PartInfo& b) {
    return a.part_number < b.part_number;
  });
  size_t first = 0;
  while (first < parts.size() && parts[first].part_number < part_number_marker) first++;
  // No part reaches the marker: the last one is listed.
  if (first == parts.size() && !parts.empty()) first = parts.size() - 1;
  s3::ListPartsInfo out;
  out.bucket = bucket;
  out.object = object;
  out.upload_id = upload_id;
  out.part_number_marker = part_number_marker;
  out.max_parts = max_parts;
  out.user_defined = (*upload)->Metadata;
  const size_t left = parts.size() - first;
  const size_t max = max_parts < 0 ? 0 : static_cast<size_t>(max_parts);
  size_t take = left;
  if (left > max) {
    take = max;
    out.is_truncated = true;
    out.next_part_number_marker = parts[first + max].part_number;
  }
  out.parts.assign(parts.begin() + static_cast<std::ptrdiff_t>(first),
                   parts.begin() + static_cast<std::ptrdiff_t>(first + take));
  return task.Done(R(std::move(out)));
}

}  // namespace nyrda::s3gw
