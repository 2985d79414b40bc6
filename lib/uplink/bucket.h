// An opened bucket: its settings and the stores built for this opening, with
// the object operations.
//
// Objects are always cut, encrypted and erasure-coded with the bucket's
// settings; the redundancy and encryption given in UploadOptions are recorded
// with the object but not used for its data. An upload first removes any
// object stored under the same path, and a failed upload leaves no object
// there.
//
// Thread safety: a Bucket belongs to the task that opened it. Its Objects
// share its stores and belong to the same task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/memory/size.h"
#include "lib/uplink/object.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/object.h"
#include "pkg/nyrda/redundancy.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace nyrda::libuplink {

// A bucket's settings.
struct BucketConfig {
  CipherSuite PathCipher = EncUnspecified;
  nyrda::EncryptionParameters EncryptionParameters;
  struct {
    nyrda::RedundancyScheme RedundancyScheme;
    memory::Size SegmentsSize;
  } Volatile;
};

struct UploadOptions {
  std::string ContentType;
  nyrda::Metadata Metadata;
  Time Expires;  // zero: none
  struct {
    nyrda::EncryptionParameters EncryptionParameters;
    nyrda::RedundancyScheme RedundancyScheme;
  } Volatile;
};

class Bucket : public BucketConfig {
 public:
  std::string Name;
  Time Created;

  // The object's metadata, with the means to read it.
  Result<Object> OpenObject(const Context& ctx, std::string_view path) const;
  // Stores data (read to its end) under path. Given options have their zero
  // redundancy and encryption fields completed from the bucket in place.
  // When data cannot be read to its end the upload is aborted: the error
  // holds the read error and no object remains at the path.
  Status UploadObject(const Context& ctx, std::string_view path, io::Reader& data,
                      UploadOptions* opts = nullptr) const;
  Status DeleteObject(const Context& ctx, std::string_view path) const;
  // A page of objects; absent options fail as direction 0 does.
  Result<ObjectList> ListObjects(const Context& ctx, const ListOptions* opts) const;
  // Releases nothing.
  Status Close() const { return Ok(); }

  // The bucket record this bucket was opened from.
  const nyrda::Bucket& Record() const { return record_; }

 private:
  friend class Project;
  // The operations themselves, under the public methods' monitoring tasks.
  Result<Object> openObject(const Context& ctx, std::string_view path) const;
  Status uploadObject(const Context& ctx, std::string_view path, io::Reader& data,
                      UploadOptions* opts) const;
  Bucket(BucketConfig cfg, nyrda::Bucket record, std::shared_ptr<const detail::BucketState> state)
      : BucketConfig(std::move(cfg)),
        Name(record.Name),
        Created(record.Created),
        record_(std::move(record)),
        s_(std::move(state)) {}

  nyrda::Bucket record_;
  std::shared_ptr<const detail::BucketState> s_;
};

}  // namespace nyrda::libuplink
