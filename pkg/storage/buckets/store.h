// The bucket store: each bucket kept as an empty object whose path is the
// bucket name alone, its default settings in the object's user metadata.
//
// A bucket record is stored through an object store with unencrypted paths;
// at the satellite it is one inline segment under the bucket name, an empty
// object path and segment index -1, its settings inside the encrypted stream
// information, so only the name is readable there. The settings are written
// under ten fixed keys as signed decimal text (see kBucketRecordKeys) and
// read back with the width of each key, keeping the low-order bits where the
// field is narrower (a path cipher of 300 reads as 44).
//
// Empty bucket names fail with ErrNoBucket ("no bucket specified"); a missing
// bucket with ErrBucketNotFound, which still carries "object not found" and
// "key not found". A record value that does not parse fails with "invalid
// metadata field for <key>: <parser error>" (no class).
//
// Threads: none of its own; a store keeps no state and may be shared by any
// number of threads at once. Two Puts of one bucket are not coordinated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/redundancy.h"
#include "pkg/storage/objects/store.h"
#include "pkg/storage/streams/store.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::buckets {

struct Meta {
  Time Created;  // the satellite's creation time of the record
  Cipher PathEncryptionType = Unencrypted;
  int64_t SegmentsSize = 0;
  ::nyrda::RedundancyScheme RedundancyScheme;
  ::nyrda::EncryptionScheme EncryptionScheme;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct ListItem {
  std::string Bucket;
  ::nyrda::buckets::Meta Meta;
};

struct ListResult {
  std::vector<ListItem> Items;
  bool More = false;
};

// The user-metadata keys of a bucket record, in the order they are read.
inline constexpr std::array<std::string_view, 10> kBucketRecordKeys = {
    "path-enc-type",    "default-seg-size",  "default-enc-type", "default-enc-blksz",
    "default-rs-algo",  "default-rs-sharsz", "default-rs-reqd",  "default-rs-repair",
    "default-rs-optim", "default-rs-total"};

class Store {
 public:
  virtual ~Store() = default;
  // Deletes the record; the bucket's objects are not looked at.
  virtual Status Delete(const Context& ctx, std::string_view bucket) = 0;
  virtual Result<::nyrda::buckets::Meta> Get(const Context& ctx, std::string_view bucket) = 0;
  // The store of the bucket's objects (paths relative to the bucket), under
  // the bucket's path cipher; fails when the bucket does not exist.
  virtual Result<objects::StorePtr> GetObjectStore(const Context& ctx, std::string_view bucket) = 0;
  // Buckets after startAfter and before endBefore; in a listing only Created
  // is certain (what else the satellite returns is its own matter).
  virtual Result<ListResult> List(const Context& ctx, std::string_view startAfter,
                                  std::string_view endBefore, int limit) = 0;
  // Writes (or replaces) the record; gives meta with Created set.
  virtual Result<::nyrda::buckets::Meta> Put(const Context& ctx, std::string_view bucket,
                                             const ::nyrda::buckets::Meta& meta) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// A store whose records and objects live in the given stream store.
StorePtr NewStore(streams::StorePtr stream);

// The user metadata of a record for meta.
::nyrda::Metadata recordMetadata(const ::nyrda::buckets::Meta& meta);

// The bucket Meta of a record's object Meta, filled as far as the keys parse;
// Err is the first failure.
struct ConvertedMeta {
  ::nyrda::buckets::Meta Meta;
  std::optional<Error> Err;
};
ConvertedMeta convertMeta(const objects::Meta& meta);

}  // namespace nyrda::buckets
