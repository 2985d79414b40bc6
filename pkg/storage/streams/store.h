// The stream store: an object's byte stream as a chain of encrypted segments.
//
// Put cuts the body into segments of the store's segment size and hands each
// to the segment store under "s<i>/<encrypted path>"; the last goes under
// "l/<encrypted path>" and carries the encrypted stream information (segment
// count, sizes, the caller's metadata) that readers need. Every segment has a
// random content key of its own, encrypted under a key derived from the plain
// object path; its contents are encrypted block by block with the nonce
// (segment index + 1) plus the block number. A failed upload deletes the
// segments it had committed. Put first deletes whatever object is stored
// under the path, so a failed upload over an existing object leaves neither.
//
// Get reads the last segment and chains one lazily fetched, decrypting ranger
// per earlier segment in front of it: a range fetches a segment only when the
// reading reaches it. Objects are read with the cipher and block size they
// were written with, taken from their stream information.
//
// Errors are returned unchanged: the store has no error class of its own. A
// missing object carries storage::ErrKeyNotFound ("key not found"); a wrong
// root key encryption::ErrDecryptFailed. Stream information that breaks its
// own rules (no segment, negative sizes, several segments of size 0, a total
// beyond int64, a block size of 0 or less) fails with ErrStreamInfo.
//
// Threads: none of its own; every operation runs in its caller's task. A
// store may be shared by any number of threads at once. It does not
// coordinate writers of one path: two uploads (or an upload and a delete) of
// one path at the same time can interleave their segments, and a read that
// overlaps them can see segments of two objects. A ranger from Get, and each
// reader it opens, belongs to one reader at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/encryption.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/segments/store.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace nyrda::streams {

// Stored stream information that cannot describe an object.
inline constexpr ErrorClass ErrStreamInfo{"invalid stream information"};

struct Meta {
  Time Modified;  // the satellite's creation time of the last segment
  Time Expiration;
  int64_t Size = 0;  // the object's plain size
  std::string Data;  // the metadata given to Put
};

struct ListItem {
  std::string Path;
  ::nyrda::streams::Meta Meta;
  bool IsPrefix = false;
};

struct GetResult {
  ranger::RangerPtr Ranger;  // the object's plain bytes, Size() == Meta.Size
  ::nyrda::streams::Meta Meta;
};

struct ListResult {
  std::vector<ListItem> Items;
  bool More = false;
};

// Paths and markers are plain texts whose first component is the bucket.
class Store {
 public:
  virtual ~Store() = default;
  // Deletes every segment of the object: "s" segments in order, the last
  // one at the end. Stops with the context's error once ctx ends.
  virtual Status Delete(const Context& ctx, std::string_view path, Cipher pathCipher) = 0;
  virtual Result<GetResult> Get(const Context& ctx, std::string_view path, Cipher pathCipher) = 0;
  // The objects under prefix (a trailing "/" is dropped); markers are plain
  // paths relative to the prefix (for the empty prefix: bucket names or whole
  // paths). An item listed without stream information (the satellite may
  // leave the metadata out) has size 0 and no metadata.
  virtual Result<ListResult> List(const Context& ctx, std::string_view prefix,
                                  std::string_view startAfter, std::string_view endBefore,
                                  Cipher pathCipher, bool recursive, int limit,
                                  uint32_t metaFlags) = 0;
  // Reads only the last segment's pointer; no piece is fetched.
  virtual Result<::nyrda::streams::Meta> Meta(const Context& ctx, std::string_view path,
                                              Cipher pathCipher) = 0;
  // Stores data (read to its end, not closed) as the object at path.
  virtual Result<::nyrda::streams::Meta> Put(const Context& ctx, std::string_view path,
                                             Cipher pathCipher, io::Reader& data,
                                             std::string_view metadata, Time expiration) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// A store over segments. Fails with "segment size must be larger than 0",
// "encryption key must not be empty" (rootKey null) or "encryption block size
// must be larger than 0" (errors without class). The cipher is checked at the
// first upload.
Result<StorePtr> NewStreamStore(std::shared_ptr<segments::Store> segments, int64_t segmentSize,
                                std::shared_ptr<const Key> rootKey, int encBlockSize,
                                Cipher cipher);

}  // namespace nyrda::streams
