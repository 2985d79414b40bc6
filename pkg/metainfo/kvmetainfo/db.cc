/*
 * Reads, creates and deletes objects by plain path and hands bucket calls to the Project. Reading
 * an object goes through getInfo, which takes the bucket's record, encrypts the path with the
 * bucket's path cipher, fetches the last segment's pointer and decrypts the stream records kept in
 * its metadata. GetObject returns the resulting Object, while GetObjectStream adds a content key
 * and wraps both in a stream that fetches segments later. CreateObject builds its record in memory
 * from the caller's choices and the defaults. The streams share ownership of the DB.
 */
#include <utility>

#include "pkg/encryption/path.h"
#include "pkg/metainfo/kvmetainfo/convert.h"
#include "pkg/metainfo/kvmetainfo/info.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/metainfo/kvmetainfo/monitor.h"
#include "pkg/nyrda/errors.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/objects/store.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "storage/storage.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::kvmetainfo {

std::shared_ptr<DB> New(std::shared_ptr<metainfo::Client> metainfo,
                        std::shared_ptr<buckets::Store> buckets,
                        std::shared_ptr<streams::Store> streams,
                        std::shared_ptr<segments::Store> segments,
                        std::shared_ptr<const Key> rootKey, int32_t encryptedBlockSize,
                        eestream::RedundancyStrategy redundancy, int64_t segmentsSize) {
  // The bucket store goes to the Project alone; the DB reaches it again through
  // project_->Buckets() when it deletes an object.
  auto project =
      NewProject(std::move(buckets), encryptedBlockSize, std::move(redundancy), segmentsSize);
  return std::make_shared<DB>(DB::Token(), std::move(project), std::move(metainfo),
                              std::move(streams), std::move(segments), std::move(rootKey));
}

DB::DB(Token, std::shared_ptr<Project> project, std::shared_ptr<metainfo::Client> metainfo,
       std::shared_ptr<streams::Store> streams, std::shared_ptr<segments::Store> segments,
       std::shared_ptr<const Key> rootKey)
    : project_(std::move(project)),
      metainfo_(std::move(metainfo)),
      streams_(std::move(streams)),
      segments_(std::move(segments)),
      rootKey_(std::move(rootKey)) {}

Result<Bucket> DB::CreateBucket(const Context& ctx, std::string_view bucket, const Bucket* info) {
  // Null is passed on as null, because Project then picks path cipher AESGCM. An empty Bucket in
  // its place would keep path cipher 0, which gets no default and means unencrypted paths.
  if (info == nullptr) return project_->CreateBucket(ctx, bucket, nullptr);
  Bucket copy = *info;
  return project_->CreateBucket(ctx, bucket, &copy);
}

Result<Bucket> DB::GetBucket(const Context& ctx, std::string_view bucket) {
  return project_->GetBucket(ctx, bucket);
}

Status DB::DeleteBucket(const Context& ctx, std::string_view bucket) {
  return project_->DeleteBucket(ctx, bucket);
}

Result<BucketList> DB::ListBuckets(const Context& ctx, const BucketListOptions& options) {
  return project_->ListBuckets(ctx, options);
}

Result<DB::object> DB::getInfo(const Context& ctx, std::string_view bucket,
                               std::string_view path) const {
  // The bucket is read before the path is checked, so an unknown bucket with an empty path reports
  // the bucket's error. Its PathCipher is needed for the encryption below.
  auto bucketInfo = NY_TRY(project_->GetBucket(ctx, bucket));
  if (path.empty()) return std::unexpected(ErrNoPath.New());

  object obj;
  obj.fullpath = std::string(bucket) + "/" + std::string(path);
  obj.encryptedPath =
      NY_TRY(streams::EncryptAfterBucket(obj.fullpath, bucketInfo.PathCipher, *rootKey_));
  auto parts = SplitPath(obj.encryptedPath);
  // The bucket is still the first component of the encrypted path and SegmentInfo takes it as a
  // separate argument, so it is dropped. With unencrypted paths "photos/a/b" becomes "a/b". There
  // is at least one component to erase, since fullpath starts with the bucket and a slash.
  parts.erase(parts.begin());
  const std::string encryptedObjectPath = JoinPaths(parts);

  // Index -1 names the last segment, whose pointer carries the metadata of the whole stream.
  auto pointer = metainfo_->SegmentInfo(ctx, bucket, encryptedObjectPath, -1);
  if (!pointer) {
    // Only a missing key becomes ErrObjectNotFound, with the satellite's error kept inside so that
    // Has matches both classes. Other failures, such as an unavailable satellite, must not look
    // like a missing object.
    if (pointer.error().Has(storage::ErrKeyNotFound)) {
      return std::unexpected(ErrObjectNotFound.Wrap(pointer.error()));
    }
    return std::unexpected(pointer.error());
  }
  const auto redundancy = pointerRedundancy(*pointer);

  // A protobuf getter on an unset field returns a default message, which could not be told from a
  // real timestamp of 0 seconds; absence is therefore passed as null. Modified takes the pointer's
  // creation date.
  obj.lastSegmentMeta.Modified =
      convertTime(pointer->has_creation_date() ? &pointer->creation_date() : nullptr);
  obj.lastSegmentMeta.Expiration =
      convertTime(pointer->has_expiration_date() ? &pointer->expiration_date() : nullptr);
  obj.lastSegmentMeta.Size = pointer->segment_size();
  obj.lastSegmentMeta.Data = pointer->metadata();

  // Decryption uses the plain full path and the root key, not the encrypted path. It yields the
  // decoded StreamMeta and the still serialized StreamInfo, which is parsed next.
  auto decrypted = NY_TRY(streams::DecryptStreamInfo(ctx, io::AsBytes(obj.lastSegmentMeta.Data),
                                                     obj.fullpath, *rootKey_));
  obj.streamMeta = std::move(decrypted.StreamMeta);
  obj.streamInfo = NY_TRY(streams::ParseStreamInfo(decrypted.StreamInfo));
  obj.info = NY_TRY(objectStreamFromMeta(bucketInfo, path, obj.lastSegmentMeta, obj.streamInfo,
                                         obj.streamMeta, redundancy));
  return obj;
}

Result<Object> DB::GetObject(const Context& parent, std::string_view bucket,
                             std::string_view path) {
  // Task and the nested calls share this copy, so whatever Task puts into the context reaches
  // getInfo while the caller's context stays as it was.
  Context ctx = parent;
  auto task = mon().Task(ctx, "GetObject");
  auto obj = getInfo(ctx, bucket, path);
  if (!obj) return task.Done(Result<Object>(std::unexpected(obj.error())));
  return task.Done(Result<Object>(std::move(obj->info)));
}

Result<std::shared_ptr<ReadOnlyStream>> DB::GetObjectStream(const Context& parent,
                                                            std::string_view bucket,
                                                            std::string_view path) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "GetObjectStream");
  using R = Result<std::shared_ptr<ReadOnlyStream>>;
  auto obj = getInfo(ctx, bucket, path);
  if (!obj) return task.Done(R(std::unexpected(obj.error())));
  // The content key is derived from the plain full path. If that fails no stream is handed out,
  // although the object exists.
  auto streamKey = encryption::DeriveContentKey(obj->fullpath, *rootKey_);
  if (!streamKey) return task.Done(R(std::unexpected(streamKey.error())));
  // The record and the encrypted path are moved out of obj, which is not used afterwards; the key
  // is copied into the stream.
  return task.Done(R(std::make_shared<readonlyStream>(shared_from_this(), std::move(obj->info),
                                                      std::move(obj->encryptedPath), *streamKey)));
}

Result<std::shared_ptr<MutableObject>> DB::CreateObject(const Context& parent,
                                                        std::string_view bucket,
                                                        std::string_view path,
                                                        const ::nyrda::CreateObject* createInfo) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "CreateObject");
  using R = Result<std::shared_ptr<MutableObject>>;
  // Errors are returned by hand here so that they too pass through task.Done, which an early
  // return would skip.
  auto bucketInfo = project_->GetBucket(ctx, bucket);
  if (!bucketInfo) return task.Done(R(std::unexpected(bucketInfo.error())));
  if (path.empty()) return task.Done(R(std::unexpected(ErrNoPath.New())));

  Object info;
  info.Bucket = std::move(*bucketInfo);
  info.Path = std::string(path);
  if (createInfo != nullptr) {
    info.Metadata = createInfo->Metadata;
    info.ContentType = createInfo->ContentType;
    info.Expires = createInfo->Expires;
    // Object has both schemes as base classes, so each cast assigns just that part and leaves the
    // other fields alone.
    static_cast<RedundancyScheme&>(info) = static_cast<const RedundancyScheme&>(*createInfo);
    static_cast<EncryptionScheme&>(info) = static_cast<const EncryptionScheme&>(*createInfo);
  }
  RedundancyScheme& rs = info;
  // Only a scheme with no field set is replaced; a partly set one stays.
  if (rs.IsZero()) rs = DefaultRS;
  EncryptionScheme& es = info;
  // This has to follow the redundancy default, as the block size is the final share size: 1024
  // under DefaultRS, 2048 when the caller asked for shares of 2048.
  if (es.IsZero()) es = EncryptionScheme{DefaultES.Cipher, rs.ShareSize};
  return task.Done(R(std::make_shared<mutableObject>(shared_from_this(), std::move(info))));
}

Status DB::DeleteObject(const Context& parent, std::string_view bucket, std::string_view path) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "DeleteObject");
  // An unknown bucket fails here. The path is not checked in this method; an empty one goes on to
  // the object store.
  auto objects = project_->Buckets()->GetObjectStore(ctx, bucket);
  if (!objects) return task.Done(Status(std::unexpected(objects.error())));
  return task.Done((*objects)->Delete(ctx, path));
}

Result<MetainfoLimits> DB::Limits() {
  return MetainfoLimits{
      .ListLimit = 1000, .MinimumRemoteSegmentSize = 1024, .MaximumInlineSegmentSize = 1048576};
}

// The arguments are not looked at, so an unknown bucket gives the same error as an existing one.
Result<ObjectList> DB::ListPendingObjects(const Context& parent, std::string_view,
                                          const ListOptions&) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "ListPendingObjects");
  return task.Done(Result<ObjectList>(std::unexpected(ErrNotImplemented())));
}

Result<std::shared_ptr<MutableObject>> DB::ModifyObject(const Context& parent, std::string_view,
                                                        std::string_view) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "ModifyObject");
  return task.Done(Result<std::shared_ptr<MutableObject>>(std::unexpected(ErrNotImplemented())));
}

Result<std::shared_ptr<MutableObject>> DB::ModifyPendingObject(const Context& parent,
                                                               std::string_view, std::string_view) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "ModifyPendingObject");
  return task.Done(Result<std::shared_ptr<MutableObject>>(std::unexpected(ErrNotImplemented())));
}

}  // namespace nyrda::kvmetainfo
