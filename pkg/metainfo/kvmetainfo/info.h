// What reading a stored object gives inside this module, and the stream
// records handed out for uploads and downloads.
//
// A record belongs to the one upload or download that asked for it.
#pragma once

#include <memory>
#include <string>

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/pb/streams.pb.h"
#include "pkg/storage/segments/store.h"

namespace nyrda::kvmetainfo {

struct DB::object {
  std::string fullpath;       // bucket, "/", plain path
  std::string encryptedPath;  // the full path encrypted after its bucket
  segments::Meta lastSegmentMeta;
  ::streams::StreamInfo streamInfo;
  ::streams::StreamMeta streamMeta;
  Object info;  // the object-model record of all of the above
};

// An object being created.
class mutableObject final : public MutableObject {
 public:
  mutableObject(std::shared_ptr<const DB> db, Object info)
      : db_(std::move(db)), info_(std::move(info)) {}

  Object Info() const override { return info_; }
  // Reads the stored object again; an empty record when that fails.
  Status Commit(const Context& ctx) override;
  Result<std::shared_ptr<MutableStream>> CreateStream(const Context& ctx) override;
  Result<std::shared_ptr<MutableStream>> ContinueStream(const Context& ctx) override;
  Status DeleteStream(const Context& ctx) override;

 private:
  std::shared_ptr<const DB> db_;
  Object info_;
};

// The stream of an object being created.
class mutableStream final : public MutableStream {
 public:
  mutableStream(std::shared_ptr<const DB> db, Object info)
      : db_(std::move(db)), info_(std::move(info)) {}

  Object Info() const override { return info_; }
  Status AddSegments(const Context& ctx, const std::vector<Segment>& segments) override;
  Status UpdateSegments(const Context& ctx, const std::vector<Segment>& segments) override;

 private:
  std::shared_ptr<const DB> db_;
  Object info_;
};

// The stream of a stored object.
class readonlyStream final : public ReadOnlyStream {
 public:
  readonlyStream(std::shared_ptr<const DB> db, Object info, std::string encryptedPath,
                 const Key& streamKey)
      : db_(std::move(db)),
        info_(std::move(info)),
        encryptedPath_(std::move(encryptedPath)),
        streamKey_(streamKey) {}

  Object Info() const override { return info_; }
  Result<SegmentPage> Segments(const Context& ctx, int64_t index, int64_t limit) override;
  Result<SegmentPage> SegmentsAt(const Context& ctx, int64_t byteOffset, int64_t limit) override;

 private:
  Result<Segment> segment(const Context& ctx, int64_t index) const;

  std::shared_ptr<const DB> db_;
  Object info_;
  std::string encryptedPath_;
  Key streamKey_;
};

}  // namespace nyrda::kvmetainfo
