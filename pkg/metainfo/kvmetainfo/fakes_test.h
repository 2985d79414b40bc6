// Stores and a satellite client in memory for the catalogue's tests: they
// keep what they are given, answer from tables, and record their calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/nyrda/errors.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/pb/streams.pb.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/objects/store.h"
#include "pkg/storage/segments/store.h"
#include "storage/storage.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::kvmetainfo {

// Answer of the methods these tests do not need. A test that strays into one sees this error
// instead of an empty success.
inline errs::Error Unused() { return errs::Error("not used by the catalogue"); }

// Object store of one bucket. It holds no objects: it logs deletions and listings, and a listing
// answers with whatever the test has put into listResult.
class FakeObjects final : public objects::Store {
 public:
  // The arguments of one List call, copied into strings because the views passed in need not
  // outlive it. The defaulted equality lets a test compare a whole call at once.
  struct ListCall {
    std::string prefix, startAfter, endBefore;
    bool recursive;
    int limit;
    uint32_t metaFlags;
    friend bool operator==(const ListCall&, const ListCall&) = default;
  };
  std::vector<ListCall> lists;
  std::vector<std::string> deletes;
  // Returned as it is for any arguments; prefix, markers and limit do not filter it.
  objects::ListResult listResult;

  // An empty path is refused before it is logged, so deletes holds accepted paths only. Existence
  // is not checked: deleting a path that was never stored succeeds.
  Status Delete(const Context&, std::string_view path) override {
    if (path.empty()) return std::unexpected(ErrNoPath.New());
    deletes.emplace_back(path);
    return Ok();
  }
  Result<objects::GetResult> Get(const Context&, std::string_view) override {
    return std::unexpected(Unused());
  }
  Result<objects::ListResult> List(const Context&, std::string_view prefix,
                                   std::string_view startAfter, std::string_view endBefore,
                                   bool recursive, int limit, uint32_t metaFlags) override {
    lists.push_back({std::string(prefix), std::string(startAfter), std::string(endBefore),
                     recursive, limit, metaFlags});
    return listResult;
  }
  Result<objects::Meta> Meta(const Context&, std::string_view) override {
    return std::unexpected(Unused());
  }
  Result<objects::Meta> Put(const Context&, std::string_view, io::Reader&,
                            const objects::SerializableMeta&, Time) override {
    return std::unexpected(Unused());
  }
};

// Bucket store over a map. Get, Delete and GetObjectStore answer from records, Put adds to it, and
// List ignores it and returns listResult.
class FakeBuckets final : public buckets::Store {
 public:
  struct ListCall {
    std::string startAfter, endBefore;
    int limit;
  };
  // The std::less<> comparator lets find take a string_view without building a string first. Tests
  // can fill the map directly, which leaves puts empty.
  std::map<std::string, buckets::Meta, std::less<>> records;
  // Filled by the first GetObjectStore for a bucket; a test can look up the same store here
  // afterwards to see what was deleted or listed.
  std::map<std::string, std::shared_ptr<FakeObjects>, std::less<>> objectStores;
  // The records just as the caller passed them, before Created is set. Compare with records, which
  // holds them as stored.
  std::vector<std::pair<std::string, buckets::Meta>> puts;
  std::vector<ListCall> lists;
  buckets::ListResult listResult;
  // The creation time that Put gives every record. Being fixed, it lets a test tell the stored
  // record from the one handed in.
  Time created = Time::Date(2026, 12, 24, 10, 0, 0);

  Status Delete(const Context&, std::string_view bucket) override {
    if (bucket.empty()) return std::unexpected(ErrNoBucket.New());
    // erase returns the number of entries removed, so a second deletion of the same bucket is an
    // error. The bucket's entry in objectStores stays.
    if (records.erase(std::string(bucket)) == 0) return std::unexpected(Missing());
    return Ok();
  }
  Result<buckets::Meta> Get(const Context&, std::string_view bucket) override {
    if (bucket.empty()) return std::unexpected(ErrNoBucket.New());
    auto it = records.find(bucket);
    if (it == records.end()) return std::unexpected(Missing());
    return it->second;
  }
  Result<objects::StorePtr> GetObjectStore(const Context& ctx, std::string_view bucket) override {
    // Going through Get gives an empty or unknown name the same errors here as in a plain read.
    auto meta = Get(ctx, bucket);
    if (!meta) return std::unexpected(meta.error());
    // The reference matters: operator[] inserts a null pointer for a new bucket, and the
    // assignment below fills that very entry, so later calls return the same store.
    auto& store = objectStores[std::string(bucket)];
    if (!store) store = std::make_shared<FakeObjects>();
    return store;
  }
  Result<buckets::ListResult> List(const Context&, std::string_view startAfter,
                                   std::string_view endBefore, int limit) override {
    lists.push_back({std::string(startAfter), std::string(endBefore), limit});
    return listResult;
  }
  Result<buckets::Meta> Put(const Context&, std::string_view bucket,
                            const buckets::Meta& meta) override {
    // Logged before the creation time is set, so a test sees what the caller sent. An empty name
    // is not refused here, and an existing record of the same name is replaced below.
    puts.emplace_back(std::string(bucket), meta);
    buckets::Meta stored = meta;
    stored.Created = created;
    records[std::string(bucket)] = stored;
    return stored;
  }

 private:
  // Three nested classes: key not found, inside object not found, inside bucket not found. Has
  // finds any of them, so code that tests for a missing object before a missing bucket would match
  // the wrong one.
  static errs::Error Missing() {
    return ErrBucketNotFound.Wrap(
        ErrObjectNotFound.Wrap(storage::ErrKeyNotFound.New("no such record")));
  }
};

// The satellite's pointers by (bucket, encrypted path, index).
class FakeMetainfo final : public metainfo::Client {
 public:
  using Key = std::tuple<std::string, std::string, int64_t>;
  // Index -1 holds the last segment and is a key of its own. For a stream of ten segments the
  // tests fill 0 to 8 and -1; asking for 9 finds nothing.
  std::map<Key, ::pointerdb::Pointer> pointers;
  // While set, every SegmentInfo call fails with this error, even for a pointer that is present.
  std::optional<errs::Error> failure;
  // Counts SegmentInfo calls, failed ones included, since it is raised before anything else. A
  // test can thus show that an operation never asked for a pointer.
  int infos = 0;

  Result<::pointerdb::Pointer> SegmentInfo(const Context&, std::string_view bucket,
                                           std::string_view path, int64_t index) override {
    ++infos;
    if (failure) return std::unexpected(*failure);
    auto it = pointers.find({std::string(bucket), std::string(path), index});
    if (it == pointers.end()) {
      // The key-not-found class is what DB::getInfo turns into ErrObjectNotFound; the text
      // reappears at the end of that error's message.
      return std::unexpected(storage::ErrKeyNotFound.New("rpc error: code = NotFound"));
    }
    return it->second;
  }
  Result<::pointerdb::Pointer> CommitSegment(const Context&, std::string_view, std::string_view,
                                             int64_t, const ::pointerdb::Pointer&,
                                             const std::vector<metainfo::OrderLimit>&) override {
    return std::unexpected(Unused());
  }
  Result<metainfo::CreateSegmentResult> CreateSegment(const Context&, std::string_view,
                                                      std::string_view, int64_t,
                                                      const ::pointerdb::RedundancyScheme*, int64_t,
                                                      Time) override {
    return std::unexpected(Unused());
  }
  Result<metainfo::AddressedLimits> DeleteSegment(const Context&, std::string_view,
                                                  std::string_view, int64_t) override {
    return std::unexpected(Unused());
  }
  Result<metainfo::ListSegmentsResult> ListSegments(const Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, bool, int32_t,
                                                    uint32_t) override {
    return std::unexpected(Unused());
  }
  Result<metainfo::ReadSegmentResult> ReadSegment(const Context&, std::string_view,
                                                  std::string_view, int64_t) override {
    return std::unexpected(Unused());
  }
};

// Segment metadata by segment path.
class FakeSegments final : public segments::Store {
 public:
  // Keys have the form "s0/photos/v": segment number, bucket, then encrypted path.
  std::map<std::string, segments::Meta, std::less<>> metas;

  Result<segments::GetResult> Get(const Context&, std::string_view path) override {
    auto it = metas.find(path);
    if (it == metas.end()) return std::unexpected(storage::ErrKeyNotFound.New("no segment"));
    // The content is an empty range, as the tests take only the metadata from here; inline bytes
    // come from the satellite's pointer.
    return segments::GetResult{.Ranger = ranger::NewByteRanger(std::string_view()),
                               .Meta = it->second};
  }
  Status Delete(const Context&, std::string_view) override { return std::unexpected(Unused()); }
  Result<segments::ListResult> List(const Context&, std::string_view, std::string_view,
                                    std::string_view, bool, int64_t, uint32_t) override {
    return std::unexpected(Unused());
  }
  // Not answered from metas: metadata is served through Get alone.
  Result<segments::Meta> Meta(const Context&, std::string_view) override {
    return std::unexpected(Unused());
  }
  Result<segments::Meta> Put(const Context&, io::Reader&, Time,
                             const segments::SegmentInfoFunc&) override {
    return std::unexpected(Unused());
  }
};

}  // namespace nyrda::kvmetainfo
