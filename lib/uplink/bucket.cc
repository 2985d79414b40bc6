/*
 * Carries the object operations of an opened bucket to its metainfo store and, for uploads, on
 * through a stream to its segment store. Each public method copies the context, opens a monitoring
 * task on the copy, runs the operation with that copy and passes the result through the task's
 * Done. Opening and uploading have their bodies in private methods, because NY_TRY returns early
 * and such a return must still reach Done. The stores come from s_, which opened Objects share.
 */
#include "lib/uplink/bucket.h"

#include "internal/sync2/copy.h"
#include "lib/uplink/project.h"
#include "lib/uplink/state.h"
#include "pkg/stream/upload.h"

namespace nyrda::libuplink {

namespace {

// The writes into an upload (see uploadObject).
constexpr size_t kUploadWriteSize = 256 << 10;

// Flattens the stored object record into the metadata handed to library users. The record inherits
// its stream, redundancy and encryption parts, hence the qualified names and the cast below that
// picks one base.
ObjectMeta metaOf(const nyrda::Object& obj) {
  ObjectMeta m;
  m.Bucket = obj.Bucket.Name;
  m.Path = obj.Path;
  m.IsPrefix = obj.IsPrefix;
  m.ContentType = obj.ContentType;
  m.Metadata = obj.Metadata;
  m.Created = obj.Created;
  m.Modified = obj.Modified;
  m.Expires = obj.Expires;
  m.Size = obj.Stream::Size;
  m.Checksum = obj.Checksum;
  m.Volatile.EncryptionParameters = {ToCipherSuite(obj.EncryptionScheme::Cipher),
                                     obj.EncryptionScheme::BlockSize};
  m.Volatile.RedundancyScheme = static_cast<const RedundancyScheme&>(obj);
  m.Volatile.SegmentsSize = obj.FixedSegmentSize;
  return m;
}

// Zero fields of the options' schemes take the bucket's values.
void completeOptions(UploadOptions& opts, const BucketConfig& bucket) {
  // Each field is completed by itself, so a partly filled scheme ends up mixed: required shares of
  // 10 over a bucket of 4/6/8/10 gives 10/6/8/10. Zero therefore cannot be asked for explicitly.
  auto& rs = opts.Volatile.RedundancyScheme;
  const auto& brs = bucket.Volatile.RedundancyScheme;
  if (rs.Algorithm == 0) rs.Algorithm = brs.Algorithm;
  if (rs.OptimalShares == 0) rs.OptimalShares = brs.OptimalShares;
  if (rs.RepairShares == 0) rs.RepairShares = brs.RepairShares;
  if (rs.RequiredShares == 0) rs.RequiredShares = brs.RequiredShares;
  if (rs.ShareSize == 0) rs.ShareSize = brs.ShareSize;
  if (rs.TotalShares == 0) rs.TotalShares = brs.TotalShares;
  auto& ep = opts.Volatile.EncryptionParameters;
  if (ep.CipherSuite == 0) ep.CipherSuite = bucket.EncryptionParameters.CipherSuite;
  if (ep.BlockSize == 0) ep.BlockSize = bucket.EncryptionParameters.BlockSize;
}

}  // namespace

Result<Object> Bucket::openObject(const Context& ctx, std::string_view path) const {
  auto obj = NY_TRY(s_->metainfo->GetObject(ctx, Name, path));
  return Object(metaOf(obj), s_);
}

Result<Object> Bucket::OpenObject(const Context& ctx, std::string_view path) const {
  Context c = ctx;
  auto task = mon().Task(c, "OpenObject");
  return task.Done(openObject(c, path));
}

Status Bucket::uploadObject(const Context& ctx, std::string_view path, io::Reader& data,
                            UploadOptions* opts) const {
  // Stands in for absent options, so the completion below has something to write to; the caller's
  // own options are changed in place.
  UploadOptions none;
  if (opts == nullptr) opts = &none;
  completeOptions(*opts, *this);

  CreateObject create;
  create.ContentType = opts->ContentType;
  create.Metadata = opts->Metadata;
  create.Expires = opts->Expires;
  // Only the scheme parts of the new object are assigned through its bases; the fields set above
  // stay.
  static_cast<RedundancyScheme&>(create) = opts->Volatile.RedundancyScheme;
  static_cast<EncryptionScheme&>(create) = opts->Volatile.EncryptionParameters.ToEncryptionScheme();

  // The order is fixed: the object gives the stream, and the stream is moved into the upload,
  // which alone owns it from then on.
  auto obj = NY_TRY(s_->metainfo->CreateObject(ctx, Name, path, &create));
  auto mutableStream = NY_TRY(obj->CreateStream(ctx));

  auto upload = stream::NewUpload(ctx, std::move(mutableStream), s_->streams);
  // Each write into the upload wakes the stream's put task: gathered into
  // writes of a quarter MiB, a large body wakes it a few times per segment
  // instead of every 32 KiB.
  auto copied = sync2::CopyGathered(ctx, *upload, data, kUploadWriteSize);
  // The copy error goes into the abort as its cause and is also returned, joined with whatever
  // error the abort itself gives.
  if (!copied) return Combine(Unexpected(copied.error()), upload->Abort(copied.error()));
  // A failure on closing is the result of the whole upload, so success is reported only after
  // Close.
  return upload->Close();
}

Status Bucket::UploadObject(const Context& ctx, std::string_view path, io::Reader& data,
                            UploadOptions* opts) const {
  Context c = ctx;
  auto task = mon().Task(c, "UploadObject");
  return task.Done(uploadObject(c, path, data, opts));
}

Status Bucket::DeleteObject(const Context& ctx, std::string_view path) const {
  Context c = ctx;
  auto task = mon().Task(c, "DeleteObject");
  return task.Done(s_->metainfo->DeleteObject(c, record_.Name, path));
}

Result<ObjectList> Bucket::ListObjects(const Context& ctx, const ListOptions* opts) const {
  Context c = ctx;
  auto task = mon().Task(c, "ListObjects");
  return task.Done(
      s_->metainfo->ListObjects(c, record_.Name, opts != nullptr ? *opts : ListOptions{}));
}

}  // namespace nyrda::libuplink
