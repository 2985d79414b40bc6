// The catalogue's operations until its stores are in place: every one
// answers ErrNotImplemented.
#include <utility>

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"

namespace nyrda::kvmetainfo {
namespace {
// T fixes the result type, since the error alone can't tell it; Pending<void>() serves the methods
// that return Status. A new error value is made at each call, so nothing is shared between
// callers.
template <typename T>
Result<T> Pending() {
  return std::unexpected(ErrNotImplemented());
}
}  // namespace

// Takes its arguments over without checking them or touching the store, so it can't report a
// failure.
Project::Project(std::shared_ptr<buckets::Store> buckets, int32_t encryptedBlockSize,
                 eestream::RedundancyStrategy redundancy, int64_t segmentsSize)
    : buckets_(std::move(buckets)),
      encryptedBlockSize_(encryptedBlockSize),
      redundancy_(std::move(redundancy)),
      segmentsSize_(segmentsSize) {}

// The store and the strategy arrive by value and are moved on, so a caller that passes temporaries
// pays for no extra copy.
std::shared_ptr<Project> NewProject(std::shared_ptr<buckets::Store> buckets,
                                    int32_t encryptedBlockSize,
                                    eestream::RedundancyStrategy redundancy, int64_t segmentsSize) {
  return std::make_shared<Project>(std::move(buckets), encryptedBlockSize, std::move(redundancy),
                                   segmentsSize);
}

// The parameters are unnamed because none is read: a caller's Bucket is left as it was, and even
// an empty name gets ErrNotImplemented.
Result<Bucket> Project::CreateBucket(const Context&, std::string_view, Bucket*) const {
  return Pending<Bucket>();
}
Result<Bucket> Project::GetBucket(const Context&, std::string_view) const {
  return Pending<Bucket>();
}
Status Project::DeleteBucket(const Context&, std::string_view) const { return Pending<void>(); }
Result<BucketList> Project::ListBuckets(const Context&, const BucketListOptions&) const {
  return Pending<BucketList>();
}

std::shared_ptr<DB> New(std::shared_ptr<metainfo::Client> metainfo,
                        std::shared_ptr<buckets::Store> buckets,
                        std::shared_ptr<streams::Store> streams,
                        std::shared_ptr<segments::Store> segments,
                        std::shared_ptr<const Key> rootKey, int32_t encryptedBlockSize,
                        eestream::RedundancyStrategy redundancy, int64_t segmentsSize) {
  // Buckets and the bucket defaults go into a Project made for this DB alone. They are moved from
  // here on and must not be used further down.
  auto project =
      NewProject(std::move(buckets), encryptedBlockSize, std::move(redundancy), segmentsSize);
  // make_shared calls the constructor from library code, so it has to be accessible there. The
  // Token argument carries no data and is ignored by the constructor.
  return std::make_shared<DB>(DB::Token(), std::move(project), std::move(metainfo),
                              std::move(streams), std::move(segments), std::move(rootKey));
}

// The order differs from New: project comes first and metainfo second. The stores stay shared with
// whoever else holds them, and the key is held as const.
DB::DB(Token, std::shared_ptr<Project> project, std::shared_ptr<metainfo::Client> metainfo,
       std::shared_ptr<streams::Store> streams, std::shared_ptr<segments::Store> segments,
       std::shared_ptr<const Key> rootKey)
    : project_(std::move(project)),
      metainfo_(std::move(metainfo)),
      streams_(std::move(streams)),
      segments_(std::move(segments)),
      rootKey_(std::move(rootKey)) {}

// Unlike Project::CreateBucket, this takes a const Bucket, so settings can't be filled in through
// the caller's pointer.
Result<Bucket> DB::CreateBucket(const Context&, std::string_view, const Bucket*) {
  return Pending<Bucket>();
}
Result<Bucket> DB::GetBucket(const Context&, std::string_view) { return Pending<Bucket>(); }
Status DB::DeleteBucket(const Context&, std::string_view) { return Pending<void>(); }
Result<BucketList> DB::ListBuckets(const Context&, const BucketListOptions&) {
  return Pending<BucketList>();
}
// The error sits in the Result, not in a null pointer, so callers must test the Result before
// using the object.
Result<std::shared_ptr<MutableObject>> DB::CreateObject(const Context&, std::string_view,
                                                        std::string_view,
                                                        const ::nyrda::CreateObject*) {
  return Pending<std::shared_ptr<MutableObject>>();
}
Status DB::DeleteObject(const Context&, std::string_view, std::string_view) {
  return Pending<void>();
}
Result<Object> DB::GetObject(const Context&, std::string_view, std::string_view) {
  return Pending<Object>();
}
// Fails before any stream exists, so there is nothing for the caller to close.
Result<std::shared_ptr<ReadOnlyStream>> DB::GetObjectStream(const Context&, std::string_view,
                                                            std::string_view) {
  return Pending<std::shared_ptr<ReadOnlyStream>>();
}
Result<ObjectList> DB::ListObjects(const Context&, std::string_view, const ListOptions&) {
  return Pending<ObjectList>();
}
// Takes no context, unlike the other operations, and so can't be cancelled through one.
Result<MetainfoLimits> DB::Limits() { return Pending<MetainfoLimits>(); }
Result<ObjectList> DB::ListPendingObjects(const Context&, std::string_view, const ListOptions&) {
  return Pending<ObjectList>();
}
// This and ModifyPendingObject answer alike, whether or not the object exists.
Result<std::shared_ptr<MutableObject>> DB::ModifyObject(const Context&, std::string_view,
                                                        std::string_view) {
  return Pending<std::shared_ptr<MutableObject>>();
}
Result<std::shared_ptr<MutableObject>> DB::ModifyPendingObject(const Context&, std::string_view,
                                                               std::string_view) {
  return Pending<std::shared_ptr<MutableObject>>();
}

}  // namespace nyrda::kvmetainfo
