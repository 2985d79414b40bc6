// The object store: objects with a content type and user metadata on top of
// the stream store.
//
// The content type and the metadata map are encoded as an
// objects::SerializableMeta record into the stream's metadata bytes, which
// the stream store keeps encrypted inside the stream information. Both must
// be valid UTF-8 ("proto: field ... contains invalid UTF-8"); a value that is
// not fails Put before anything is deleted or written. The store fixes the
// path cipher given to the stream store, refuses empty paths with
// ErrNoPath ("no path specified") and turns the stream store's "key not
// found" into ErrObjectNotFound ("object not found"), keeping both classes.
//
// Threads: none of its own; a store keeps no state and may be shared by any
// number of threads at once. Writers of one path are not coordinated (see
// streams/store.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/object.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/streams/store.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace nyrda::objects {

// What the object store keeps beside an object's bytes.
struct SerializableMeta {
  std::string ContentType;
  ::nyrda::Metadata UserDefined;
  friend bool operator==(const SerializableMeta&, const SerializableMeta&) = default;
};

struct Meta : SerializableMeta {
  Time Modified;
  Time Expiration;
  int64_t Size = 0;      // the object's plain size
  std::string Checksum;  // always empty
};

struct ListItem {
  std::string Path;
  ::nyrda::objects::Meta Meta;
  bool IsPrefix = false;
};

struct GetResult {
  ranger::RangerPtr Ranger;
  ::nyrda::objects::Meta Meta;
};

struct ListResult {
  std::vector<ListItem> Items;
  bool More = false;
};

// Paths are plain texts whose first component is the bucket.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Delete(const Context& ctx, std::string_view path) = 0;
  virtual Result<GetResult> Get(const Context& ctx, std::string_view path) = 0;
  virtual Result<ListResult> List(const Context& ctx, std::string_view prefix,
                                  std::string_view startAfter, std::string_view endBefore,
                                  bool recursive, int limit, uint32_t metaFlags) = 0;
  virtual Result<::nyrda::objects::Meta> Meta(const Context& ctx, std::string_view path) = 0;
  virtual Result<::nyrda::objects::Meta> Put(const Context& ctx, std::string_view path,
                                             io::Reader& data, const SerializableMeta& metadata,
                                             Time expiration) = 0;
};

using StorePtr = std::shared_ptr<Store>;

StorePtr NewStore(streams::StorePtr store, Cipher pathCipher);

// The object Meta of a stream Meta. Stored metadata that does not decode
// only logs the warning "Failed deserializing metadata: %v"; what was decoded
// is kept.
::nyrda::objects::Meta convertMeta(const streams::Meta& meta);

// The encoding of the record (fails on text that is not valid UTF-8).
Result<std::string> EncodeSerializableMeta(const SerializableMeta& meta);
// The record of an encoding; empty bytes give an empty record. On failure
// the error comes with what was decoded before it.
struct DecodedMeta {
  SerializableMeta Meta;
  std::optional<Error> Err;
};
DecodedMeta DecodeSerializableMeta(std::string_view data);

}  // namespace nyrda::objects
