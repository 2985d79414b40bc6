// Multipart operations of the object layer: one ordinary object upload per
// multipart upload, started at its creation, fed by the parts' bodies in
// part ID order (multipart_stream.h).
#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/digest/digest.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

namespace {

// An upload ID the registry does not know (or knows for another object)
// answers S3's 404 NoSuchUpload, so that clients do not retry it.
template <typename T>
Result<T> known(Result<T> r) {
  if (r) return r;
  return Unexpected(s3::kInvalidUploadID.Wrap(r.error()));
}

// The answer to a part sent again after the stream read it: the first
// answer when the body has the same bytes (size and MD5), else refused
// (what AddPart refused it with). The body is read to its end either way.
Result<s3::PartInfo> resentPart(MultipartStream& stream, const std::shared_ptr<StreamPart>& taken,
                                s3::PutReader& data, const nyrda::Error& refused) {
  NY_RETURN_IF_ERROR(stream.WaitReleased(taken, false));
  digest::Digest md5(EVP_md5());
  int64_t size = 0;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = data.Read(buf);
    if (!n) {
      if (io::IsEof(n.error())) break;
      return Unexpected(n.error());
    }
    md5.Update(std::span<const std::byte>(buf.data(), *n));
    size += static_cast<int64_t>(*n);
  }
  s3::PartInfo first = stream.Info(*taken);
  if (size != first.size || md5.HexSum() != first.etag) return Unexpected(refused);
  return first;
}

}  // namespace

Result<std::string> gatewayLayer::NewMultipartUpload(const Context& rctx, const std::string& bucket,
                                                     const std::string& object,
                                                     const s3::Metadata& metadata) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "NewMultipartUpload");
  return task.Done(newMultipartUpload(ctx, bucket, object, metadata));
}

Result<std::string> gatewayLayer::newMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object,
                                                     const s3::Metadata& metadata) {
  // Refused before anything is touched.
  NY_RETURN_IF_ERROR(uploadOptions(metadata));
  return threadsBounded([&]() -> Result<std::string> {
    NY_RETURN_IF_ERROR(converted(gateway_->project_.GetBucketInfo(ctx, bucket), bucket, ""));
    auto upload = NY_TRY(gateway_->multipart_->Create(bucket, object, metadata));
    Gateway* g = gateway_.get();
    if (Status st = g->tasks_.Start([g, ctx, upload] { g->runUpload(ctx, upload); }); !st) {
      // No task will end this upload: it goes now, with an answer for
      // whoever already waits for it (a newer upload to the same key).
      g->multipart_->RemoveByID(upload->ID);
      upload->Stream->Abort(st.error());
      upload->Stream->End(st.error());
      upload->fail(st.error());
      return Unexpected(st.error());
    }
    return upload->ID;
  });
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
    if (!held) {
      failed = lockError(held.error(), upload->Bucket, upload->Object);
    } else if (auto err = upload->Stream->Err()) {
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
      auto r = threadsBounded([&] {
        return putObject(ctx, upload->Bucket, upload->Object, *upload->Stream, std::move(opts));
      });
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
  return task.Done(putObjectPart(ctx, bucket, object, upload_id, part_id, data));
}

Result<s3::PartInfo> gatewayLayer::putObjectPart(const Context& ctx, const std::string& bucket,
                                                 const std::string& object,
                                                 const std::string& upload_id, int part_id,
                                                 s3::PutReader& data) {
  using R = Result<s3::PartInfo>;
  auto upload = NY_TRY(known(gateway_->multipart_->Get(bucket, object, upload_id)));
  // The upload task may still touch a body after this request was released
  // (an abort cancels a body in the middle of a read): a shared body stays
  // alive for it; a body that cannot be shared is waited for.
  std::shared_ptr<s3::PutReader> body = data.Share();
  const bool borrowed = body == nullptr;
  if (borrowed) body = std::shared_ptr<s3::PutReader>(std::shared_ptr<void>(), &data);
  auto stream = upload->Stream;
  // A part of an upload taken away meanwhile (aborted, replaced, idle)
  // answers 404 NoSuchUpload, which clients do not retry.
  auto failed = [&stream](const nyrda::Error& err) -> R {
    return Unexpected(stream->Removed() ? s3::kInvalidUploadID.Wrap(err) : err);
  };
  auto part = stream->AddPart(part_id, body);
  body.reset();
  if (!part) {
    // A part sent again after it was read (a client retrying a part whose
    // answer it lost): the same bytes get the first answer again.
    if (auto taken = stream->Taken(part_id)) {
      auto again = resentPart(*stream, taken, data, part.error());
      return again ? again : failed(again.error());
    }
    return failed(part.error());
  }
  // Its own task, so that how long parts wait for the stream shows, and so
  // that a part known to be waiting can be told from one still arriving.
  Status waited = [&] {
    Context wctx = ctx;
    auto wait = mon().Task(wctx, "PartWait");
    return wait.Done(stream->WaitReleased(*part, borrowed));
  }();
  if (!waited) return failed(waited.error());
  s3::PartInfo info = stream->Info(**part);
  upload->addCompletedPart(info);
  return info;
}

Result<s3::ObjectInfo> gatewayLayer::CompleteMultipartUpload(const Context& rctx,
                                                             const std::string& bucket,
                                                             const std::string& object,
                                                             const std::string& upload_id,
                                                             const std::vector<s3::CompletePart>&) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "CompleteMultipartUpload");
  return task.Done(completeMultipartUpload(bucket, object, upload_id));
}

Result<s3::ObjectInfo> gatewayLayer::completeMultipartUpload(const std::string& bucket,
                                                             const std::string& object,
                                                             const std::string& upload_id) {
  // A repeated completion (its first answer lost) waits for the same result.
  auto upload = NY_TRY(known(gateway_->multipart_->Complete(bucket, object, upload_id)));
  upload->Stream->Close();
  auto result = upload->Wait();
  if (result.Error) return Unexpected(*result.Error);
  return std::move(result.Info);
}

Status gatewayLayer::AbortMultipartUpload(const Context& rctx, const std::string& bucket,
                                          const std::string& object, const std::string& upload_id) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "AbortMultipartUpload");
  return task.Done(abortMultipartUpload(bucket, object, upload_id));
}

Status gatewayLayer::abortMultipartUpload(const std::string& bucket, const std::string& object,
                                          const std::string& upload_id) {
  auto upload = NY_TRY(known(gateway_->multipart_->Remove(bucket, object, upload_id)));
  nyrda::Error abort = Error.New("abort");
  upload->Stream->Abort(abort);
  auto result = upload->Wait();
  if (!result.Error || result.Error->Is(abort)) return Ok();
  return Unexpected(*result.Error);
}

Result<s3::ListPartsInfo> gatewayLayer::ListObjectParts(const Context& rctx,
                                                        const std::string& bucket,
                                                        const std::string& object,
                                                        const std::string& upload_id,
                                                        int part_number_marker, int max_parts) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListObjectParts");
  return task.Done(listObjectParts(bucket, object, upload_id, part_number_marker, max_parts));
}

Result<s3::ListPartsInfo> gatewayLayer::listObjectParts(const std::string& bucket,
                                                        const std::string& object,
                                                        const std::string& upload_id,
                                                        int part_number_marker, int max_parts) {
  auto upload = NY_TRY(known(gateway_->multipart_->Get(bucket, object, upload_id)));
  auto parts = upload->getCompletedParts();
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
  out.user_defined = upload->Metadata;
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
  return out;
}

}  // namespace nyrda::s3gw
