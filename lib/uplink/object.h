// A stored object's metadata, with the means to read any byte range of it.
//
// Thread safety: an Object belongs to the task that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/object.h"
#include "pkg/nyrda/redundancy.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace nyrda::libuplink {

namespace detail {
// The stores of one opened bucket, shared by the bucket and its objects.
struct BucketState;
}  // namespace detail

struct ObjectMeta {
  std::string Bucket;
  std::string Path;
  bool IsPrefix = false;
  std::string ContentType;
  nyrda::Metadata Metadata;
  Time Created;
  Time Modified;
  Time Expires;
  int64_t Size = 0;
  std::vector<std::byte> Checksum;  // always empty
  struct {
    nyrda::EncryptionParameters EncryptionParameters;
    nyrda::RedundancyScheme RedundancyScheme;
    int64_t SegmentsSize = 0;
  } Volatile;
};

class Object {
 public:
  ObjectMeta Meta;

  // Reads the object's current state again and gives a reader of length
  // bytes from offset: -1 reads to the end, 0 or below -1 yields nothing.
  // The caller closes the reader.
  Result<std::unique_ptr<io::ReadCloser>> DownloadRange(const Context& ctx, int64_t offset,
                                                        int64_t length) const;
  // Releases nothing.
  Status Close() const { return Ok(); }

 private:
  friend class Bucket;
  Object(ObjectMeta meta, std::shared_ptr<const detail::BucketState> state)
      : Meta(std::move(meta)), s_(std::move(state)) {}
  std::shared_ptr<const detail::BucketState> s_;
};

}  // namespace nyrda::libuplink
