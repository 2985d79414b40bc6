// A project: one satellite connection with an API key, the chain that reads
// and writes bucket records, and the bucket operations.
//
// Bucket records are stored as objects whose settings lie in their metadata,
// protected with the project's key. OpenBucket builds, on every call, the
// complete data path of one bucket from its record: erasure code, segment
// client, segment, stream and bucket stores and metainfo database; nothing of
// an opened bucket is cached.
//
// Thread safety: a Project is never changed after it is made; its methods may
// be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/memory/size.h"
#include "lib/uplink/bucket.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/object.h"
#include "pkg/nyrda/redundancy.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda::libuplink {

inline constexpr ErrorClass Error{"libuplink"};

// Largest bucket record (its one segment, always inline).
inline constexpr int64_t maxBucketMetaSize = 10 * 1024 * 1024;
inline constexpr CipherSuite defaultCipher = EncAESGCM;

class APIKey {
 public:
  APIKey() = default;
  explicit APIKey(std::string key) : key_(std::move(key)) {}
  // The key's text.
  const std::string& Serialize() const { return key_; }

 private:
  std::string key_;
};

struct ProjectOptions {
  struct {
    // The key of the project's bucket records; absent: the all-zero key.
    const Key* EncryptionKey = nullptr;
  } Volatile;
};

// The key with which a bucket is opened.
struct EncryptionAccess {
  nyrda::Key Key;
  // Not read.
  std::string EncryptedPathPrefix;
};

class Project {
 public:
  // Creates the bucket with a copy of cfg (absent counts as empty) whose zero
  // fields take the defaults: path cipher and cipher suite EncAESGCM, block
  // size 1024, redundancy 29/35/80/95 with share size 1024, segment size
  // 64 MiB. Share size x required shares must be a multiple of the block
  // size.
  Result<nyrda::Bucket> CreateBucket(const Context& ctx, std::string_view name,
                                     const BucketConfig* cfg = nullptr) const;
  // Deletes the bucket record; nothing checks that the bucket is empty.
  Status DeleteBucket(const Context& ctx, std::string_view name) const;
  // A page of buckets; absent options fail as direction 0 does.
  Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions* opts) const;
  // The bucket record and its settings.
  Result<std::pair<nyrda::Bucket, BucketConfig>> GetBucketInfo(const Context& ctx,
                                                               std::string_view name) const;
  // Reads the bucket record and builds the bucket's data path. An absent
  // access, or an all-zero key, fails with "No encryption key chosen".
  Result<Bucket> OpenBucket(const Context& ctx, std::string_view name,
                            const EncryptionAccess* access) const;
  // Releases nothing: the satellite connection stays open.
  Status Close() const { return Ok(); }

 private:
  friend class Uplink;
  struct State;
  explicit Project(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  // The operations themselves, under the public methods' monitoring tasks.
  Result<nyrda::Bucket> createBucket(const Context& ctx, std::string_view name,
                                     const BucketConfig* cfg) const;
  Result<std::pair<nyrda::Bucket, BucketConfig>> getBucketInfo(const Context& ctx,
                                                               std::string_view name) const;
  Result<Bucket> openBucket(const Context& ctx, std::string_view name,
                            const EncryptionAccess* access) const;
  std::shared_ptr<const State> s_;
};

}  // namespace nyrda::libuplink
