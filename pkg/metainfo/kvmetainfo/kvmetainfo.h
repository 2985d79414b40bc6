// The client library's catalogue of buckets and objects.
//
// A Project reads and writes bucket records through the bucket store and
// fills the defaults of new buckets; a DB adds the objects of one opened
// bucket: their information read from the object's last segment at the
// satellite, their streams for the upload and download adapters, deletion,
// and listing. Both turn the stores' records into the object model's
// Bucket and Object and keep no state beyond the references they are built
// with.
//
// Listing takes a cursor and a direction (Before, Backward, Forward, After)
// and gives the stores only two markers, startAfter and endBefore; any other
// direction fails with errClass "invalid direction %d" before the listing
// reaches a store.
//
// Errors: empty bucket names give ErrNoBucket, empty object paths ErrNoPath,
// a missing object ErrObjectNotFound wrapping the satellite's "key not
// found"; every store and satellite error passes through unchanged and
// nothing is retried. Operations that nothing in the system needs answer the
// plain error ErrNotImplemented ("not implemented").
//
// Threads: none. Project and DB never change after construction; any number
// of threads may call them at once. The stream records they hand out belong
// to one upload or download each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/eestream/rs.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/metainfo.h"
#include "pkg/nyrda/object.h"
#include "pkg/nyrda/redundancy.h"
#include "pkg/storage/segments/store.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::buckets {
class Store;
}
namespace nyrda::streams {
class Store;
}

namespace nyrda::kvmetainfo {

// "kvmetainfo", the class of listing errors.
inline constexpr ErrorClass errClass{"kvmetainfo"};

// The redundancy of a new object whose caller names none.
inline constexpr RedundancyScheme DefaultRS{ReedSolomon, 1024, 20, 30, 40, 50};
// Only its cipher is used: the block size of a new object's default
// encryption is its redundancy's share size.
inline constexpr EncryptionScheme DefaultES{AESGCM, 1024};
// Segments per page of ReadOnlyStream::Segments when the caller names no limit.
inline constexpr int64_t defaultSegmentLimit = 8;

// "not implemented" and "invalid argument", plain errors without a class.
const errs::Error& ErrNotImplemented();
const errs::Error& ErrInvalidArgument();

// The bucket side of the catalogue.
class Project {
 public:
  // encryptedBlockSize, redundancy and segmentsSize are the settings of a
  // new bucket that names none; redundancy must be a made strategy.
  Project(std::shared_ptr<buckets::Store> buckets, int32_t encryptedBlockSize,
          eestream::RedundancyStrategy redundancy, int64_t segmentsSize);

  // Fills the zero fields of *info in place (a null info stands for a
  // bucket with path cipher AESGCM and nothing else set) and stores the
  // record; gives the bucket as stored.
  Result<Bucket> CreateBucket(const Context& ctx, std::string_view name, Bucket* info) const;
  Result<Bucket> GetBucket(const Context& ctx, std::string_view name) const;
  Status DeleteBucket(const Context& ctx, std::string_view name) const;
  Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions& options) const;

  const std::shared_ptr<buckets::Store>& Buckets() const { return buckets_; }

 private:
  std::shared_ptr<buckets::Store> buckets_;
  int32_t encryptedBlockSize_;
  eestream::RedundancyStrategy redundancy_;
  int64_t segmentsSize_;
};

std::shared_ptr<Project> NewProject(std::shared_ptr<buckets::Store> buckets,
                                    int32_t encryptedBlockSize,
                                    eestream::RedundancyStrategy redundancy, int64_t segmentsSize);

// The object side of the catalogue, for the objects of the buckets that its
// stores serve. Answers the bucket operations through its Project.
class DB final : public Metainfo, public std::enable_shared_from_this<DB> {
  // Only New makes a DB, so that every DB is owned by a shared_ptr and the
  // stream records it hands out can keep it alive.
  struct Token {
    explicit Token() = default;
  };
  friend std::shared_ptr<DB> New(std::shared_ptr<metainfo::Client>, std::shared_ptr<buckets::Store>,
                                 std::shared_ptr<streams::Store>, std::shared_ptr<segments::Store>,
                                 std::shared_ptr<const Key>, int32_t, eestream::RedundancyStrategy,
                                 int64_t);

 public:
  DB(Token, std::shared_ptr<Project> project, std::shared_ptr<metainfo::Client> metainfo,
     std::shared_ptr<streams::Store> streams, std::shared_ptr<segments::Store> segments,
     std::shared_ptr<const Key> rootKey);

  const std::shared_ptr<Project>& GetProject() const { return project_; }

  // The caller's record is not changed here (it is const): the defaults
  // show in the result. Project::CreateBucket fills them in place.
  Result<Bucket> CreateBucket(const Context& ctx, std::string_view bucket,
                              const Bucket* info) override;
  Result<Bucket> GetBucket(const Context& ctx, std::string_view bucket) override;
  Status DeleteBucket(const Context& ctx, std::string_view bucket) override;
  Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions& options) override;

  // Nothing is written at the satellite: the object comes into being when
  // its stream is uploaded.
  Result<std::shared_ptr<MutableObject>> CreateObject(const Context& ctx, std::string_view bucket,
                                                      std::string_view path,
                                                      const ::nyrda::CreateObject* info) override;
  Status DeleteObject(const Context& ctx, std::string_view bucket, std::string_view path) override;
  Result<Object> GetObject(const Context& ctx, std::string_view bucket,
                           std::string_view path) override;
  Result<std::shared_ptr<ReadOnlyStream>> GetObjectStream(const Context& ctx,
                                                          std::string_view bucket,
                                                          std::string_view path) override;
  Result<ObjectList> ListObjects(const Context& ctx, std::string_view bucket,
                                 const ListOptions& options) override;

  // ListLimit 1000, MinimumRemoteSegmentSize 1024, MaximumInlineSegmentSize
  // 1048576.
  Result<MetainfoLimits> Limits() override;

  // ErrNotImplemented.
  Result<ObjectList> ListPendingObjects(const Context& ctx, std::string_view bucket,
                                        const ListOptions& options) override;
  Result<std::shared_ptr<MutableObject>> ModifyObject(const Context& ctx, std::string_view bucket,
                                                      std::string_view path) override;
  Result<std::shared_ptr<MutableObject>> ModifyPendingObject(const Context& ctx,
                                                             std::string_view bucket,
                                                             std::string_view path) override;

 private:
  friend class mutableObject;
  friend class readonlyStream;
  struct object;
  Result<object> getInfo(const Context& ctx, std::string_view bucket, std::string_view path) const;

  std::shared_ptr<Project> project_;
  std::shared_ptr<metainfo::Client> metainfo_;
  std::shared_ptr<streams::Store> streams_;
  std::shared_ptr<segments::Store> segments_;
  std::shared_ptr<const Key> rootKey_;
};

// A DB over a Project built from buckets and the three settings.
std::shared_ptr<DB> New(std::shared_ptr<metainfo::Client> metainfo,
                        std::shared_ptr<buckets::Store> buckets,
                        std::shared_ptr<streams::Store> streams,
                        std::shared_ptr<segments::Store> segments,
                        std::shared_ptr<const Key> rootKey, int32_t encryptedBlockSize,
                        eestream::RedundancyStrategy redundancy, int64_t segmentsSize);

}  // namespace nyrda::kvmetainfo
