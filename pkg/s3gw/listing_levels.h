// Sorted folder levels of a bucket, and the cache that keeps them between
// the pages of a listing.
//
// A level is the direct children of one folder: dir is "" for the bucket's
// root, else a plain path ending in "/". An object is entered under its
// name, a folder under its name and "/"; the entries are sorted by those
// texts in byte order. Walked depth first (listing_walk.h), levels sorted so
// give the full keys in S3's byte order: "a" < "a-c" < "a/" < "a0".
//
// The library lists a level in the satellite's order, which under an
// encrypting path cipher is the order of the encrypted names, so a level is
// read whole, in pages of kLevelPage entries (one satellite listing each),
// and sorted here. A level holding more than MaxEntries entries fails its
// read with ErrLevelTooLarge, which names the limit; nothing is answered
// from part of a level.
//
// A recursive listing may take a folder's whole subtree instead: every key
// below the folder, by its path relative to the folder, sorted. One library
// page of kLevelPage entries tells whether the subtree fits; when it does,
// the folder needs no further levels (a tree of many small folders costs
// one read per subtree that fits, not one per folder). A subtree that does
// not fit is remembered as such, and the walk reads the folder's level.
//
// The cache keeps levels that were read, so that the pages after the first
// one of a listing do not read them again. A kept level ends when a write
// through this gateway touches it (EndKey: the levels on the written key's
// path, which may gain or lose the key or one of its folders; EndBucket),
// when it is older than MaxAge (writes of other uplinks show then), or when
// the cache needs room (least recently used first, MaxBytes in all). A
// read that a write overlaps is not kept. A level is asked for either fresh
// (read now, and kept) or as the cache has it.
//
// Thread safety: every method may be called from any thread. Levels handed
// out are immutable and shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/uplink/bucket.h"
#include "pkg/nyrda/object.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace nyrda::s3gw {

// A level beyond the limit on its size.
inline constexpr ErrorClass ErrLevelTooLarge("listing level too large");

struct ListingEntry {
  std::string Name;  // relative to its level; a folder's ends in "/"
  bool IsPrefix = false;
  // An object's record; empty for a folder.
  Time Modified;
  int64_t Size = 0;
  std::string ETag;
  std::string ContentType;
  Metadata UserDefined;

  // What the entry holds in memory, roughly.
  size_t Bytes() const;
};

struct ListingLevel {
  std::vector<ListingEntry> Entries;  // sorted by Name, no two alike
  size_t Bytes = 0;                   // what it holds in memory, roughly
  // A whole subtree: Entries are all objects, their names the keys' paths
  // relative to the folder.
  bool Whole = false;
  // A subtree that did not fit in one library page (no entries).
  bool TooLarge = false;
};

using LevelPtr = std::shared_ptr<const ListingLevel>;

// Entries asked for per library page while a level is read.
inline constexpr int kLevelPage = 1000;

// Reads the level dir of the opened bucket whole and sorts it. An entry
// whose name is not one name of the level (a "/" inside it) fails the read.
Result<LevelPtr> ReadListingLevel(const Context& ctx, const libuplink::Bucket& bucket,
                                  const std::string& dir, size_t maxEntries);
// Reads every key below dir when they fit in one library page (Whole), else
// gives a level marked TooLarge.
Result<LevelPtr> ReadListingSubtree(const Context& ctx, const libuplink::Bucket& bucket,
                                    const std::string& dir);

class ListingLevels {
 public:
  struct Limits {
    std::chrono::steady_clock::duration MaxAge = std::chrono::seconds(30);
    size_t MaxBytes = 64u << 20;
    size_t MaxEntries = 100000;
  };
  // What the cache did since it was made.
  struct Stats {
    int64_t Reads = 0;        // levels read from the library
    int64_t EntriesRead = 0;  // their entries
    int64_t Hits = 0;         // levels answered from the cache
  };

  ListingLevels() : ListingLevels(Limits{}) {}
  explicit ListingLevels(Limits limits) : limits_(limits) {}
  ListingLevels(const ListingLevels&) = delete;
  ListingLevels& operator=(const ListingLevels&) = delete;

  // The level dir of the bucket: read through the opened bucket when fresh,
  // absent or too old, else as kept.
  Result<LevelPtr> Level(const Context& ctx, const libuplink::Bucket& bucket,
                         const std::string& dir, bool fresh);
  // The same for the subtree below dir (ReadListingSubtree).
  Result<LevelPtr> Subtree(const Context& ctx, const libuplink::Bucket& bucket,
                           const std::string& dir, bool fresh);

  // Ends the kept levels and subtrees on the path of key: "", then each
  // folder of it.
  void EndKey(const std::string& bucket, const std::string& key) NY_EXCLUDES(mu_);
  // Ends every kept level of the bucket.
  void EndBucket(const std::string& bucket) NY_EXCLUDES(mu_);

  // Ends the levels of a key, or of a whole bucket, when it goes out of
  // scope: a writer holds one across its write, so that the levels end on
  // every way out, after the write.
  class Ending {
   public:
    Ending(ListingLevels* levels, std::string bucket, std::optional<std::string> key)
        : levels_(levels), bucket_(std::move(bucket)), key_(std::move(key)) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() {
      if (key_) {
        levels_->EndKey(bucket_, *key_);
      } else {
        levels_->EndBucket(bucket_);
      }
    }

   private:
    ListingLevels* levels_;
    std::string bucket_;
    std::optional<std::string> key_;
  };
  [[nodiscard]] Ending EndsOnReturn(const std::string& bucket, const std::string& key) {
    return Ending(this, bucket, key);
  }
  [[nodiscard]] Ending EndsOnReturn(const std::string& bucket) {
    return Ending(this, bucket, std::nullopt);
  }

  const Limits& limits() const { return limits_; }
  Stats stats() const NY_EXCLUDES(mu_);
  // The bytes of the levels kept now.
  size_t keptBytes() const NY_EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    LevelPtr level;                        // kept, or null
    Clock::time_point read;                // when the kept level's read began
    uint64_t ended = 0;                    // the epoch of the last end
    int readers = 0;                       // reads in progress
    std::list<std::string>::iterator lru;  // valid while level is kept
  };

  using Reader = std::function<Result<LevelPtr>()>;
  Result<LevelPtr> get(const std::string& id, bool fresh, const Reader& read) NY_EXCLUDES(mu_);
  void endSlotLocked(const std::string& id) NY_REQUIRES(mu_);
  void dropLocked(Slot& slot) NY_REQUIRES(mu_);

  const Limits limits_;
  mutable sync::Mutex mu_;
  // By kind, bucket, "\0", dir.
  std::unordered_map<std::string, Slot> slots_ NY_GUARDED_BY(mu_);
  // Kept levels, most recent first.
  std::list<std::string> lru_ NY_GUARDED_BY(mu_);
  size_t bytes_ NY_GUARDED_BY(mu_) = 0;
  uint64_t epoch_ NY_GUARDED_BY(mu_) = 0;
  Stats stats_ NY_GUARDED_BY(mu_);
};

}  // namespace nyrda::s3gw
