/*
 * Reads folder levels and whole subtrees from the library into sorted lists and keeps them in one
 * table guarded by mu_. Level and Subtree both go through get, which looks at the slot under the
 * lock, reads with the lock released, then locks again to decide whether to keep the result.
 * Writes come in through EndKey and EndBucket, which drop kept lists and stamp slots whose read is
 * still running, so that get can tell its result is stale. A slot stays in the table while it
 * holds a level or has a reader.
 */
#include "pkg/s3gw/listing_levels.h"

#include <algorithm>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/etag.h"

namespace nyrda::s3gw {

namespace {

// What an entry costs beyond its texts: the record, the vector slot, map
// nodes.
constexpr size_t kEntryOverhead = sizeof(ListingEntry) + 16;
constexpr size_t kMetadataNodeOverhead = 64;
// What a kept level costs beyond its entries: the record, its slot, its
// name twice (map and list). Even an empty level counts, so that the bytes
// bound the number of slots too.
constexpr size_t kLevelOverhead = sizeof(ListingLevel) + 256;

// Levels and subtrees of one folder have slots of their own.
constexpr char kLevelSlot = 'L';
constexpr char kSubtreeSlot = 'T';

// The zero byte keeps bucket and dir apart: without it, bucket "a" with dir "b/" and bucket "ab"
// with dir "/" would share a slot. It also lets EndBucket match by prefix without touching buckets
// whose names merely start the same.
std::string slotID(char kind, const std::string& bucket, const std::string& dir) {
  std::string id(1, kind);
  id += bucket;
  id.push_back('\0');
  id += dir;
  return id;
}

ListingEntry entryOf(nyrda::Object& item) {
  ListingEntry e;
  e.Name = std::move(item.Path);
  e.IsPrefix = item.IsPrefix;
  if (!e.IsPrefix) {
    e.Modified = item.Modified;
    e.Size = item.Size;
    e.UserDefined = std::move(item.Metadata);
    // Runs after the metadata has moved into the entry, since takeETag is handed the entry's map,
    // not the item's.
    e.ETag = takeETag(item.Checksum, e.UserDefined);
    e.ContentType = std::move(item.ContentType);
  }
  return e;
}

// Sorts the entries and drops duplicates: pages that overlap (the
// satellite changed between them) must not list an entry twice.
void sortEntries(std::vector<ListingEntry>& entries) {
  // std::unique drops only neighbours, so the sort must come first. The sort is not stable, so
  // which of two entries with equal names survives is unspecified.
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.Name < b.Name; });
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const ListingEntry& a, const ListingEntry& b) { return a.Name == b.Name; }),
      entries.end());
}

// One name of a level: an object's holds no "/", a folder's only its last.
bool oneName(const std::string& name, bool isPrefix) {
  const size_t slash = name.find('/');
  if (!isPrefix) return slash == std::string::npos;
  // "a/" passes, its first slash being at 1 = 2 - 1; "a/b/" fails, its first slash being at 1, not
  // 3.
  return slash == name.size() - 1;
}

}  // namespace

size_t ListingEntry::Bytes() const {
  size_t n = kEntryOverhead + Name.size() + ETag.size() + ContentType.size();
  for (const auto& [k, v] : UserDefined) n += kMetadataNodeOverhead + k.size() + v.size();
  return n;
}

Result<LevelPtr> ReadListingLevel(const Context& ctx, const libuplink::Bucket& bucket,
                                  const std::string& dir, size_t maxEntries) {
  auto level = std::make_shared<ListingLevel>();
  level->Bytes = kLevelOverhead + dir.size() * 2;
  ListOptions opts;
  opts.Prefix = dir;
  opts.Direction = After;
  opts.Recursive = false;
  opts.Limit = kLevelPage;
  for (;;) {
    auto page = NY_TRY(converted(bucket.ListObjects(ctx, &opts), bucket.Name, ""));
    for (auto& item : page.Items) {
      if (!oneName(item.Path, item.IsPrefix)) {
        return Unexpected(Error.New("the satellite listed \"" + item.Path +
                                    "\" as one entry of the folder \"" + dir + "\""));
      }
      // Checked before the entry is added, so a folder of exactly maxEntries passes and the next
      // entry fails the read. Duplicates across pages count here, as they are dropped only after
      // the last page.
      if (level->Entries.size() >= maxEntries) {
        return Unexpected(ErrLevelTooLarge.Newf(
            "the folder \"{}\" holds more than {} entries, the most that a listing in key order "
            "reads from one folder under an encrypting path cipher",
            dir, maxEntries));
      }
      ListingEntry e = entryOf(item);
      level->Bytes += e.Bytes();
      level->Entries.push_back(std::move(e));
    }
    // A page that claims more but holds nothing ends the level.
    if (!page.More || page.Items.empty()) break;
    // The next page continues after the last entry in the satellite's order, so sorting has to
    // wait until the loop ends. The name is taken from the entry because entryOf moved it out of
    // the item.
    opts.Cursor = level->Entries.back().Name;
  }
  sortEntries(level->Entries);
  return LevelPtr(std::move(level));
}

Result<LevelPtr> ReadListingSubtree(const Context& ctx, const libuplink::Bucket& bucket,
                                    const std::string& dir) {
  auto level = std::make_shared<ListingLevel>();
  level->Bytes = kLevelOverhead + dir.size() * 2;
  ListOptions opts;
  opts.Prefix = dir;
  opts.Direction = After;
  opts.Recursive = true;
  opts.Limit = kLevelPage;
  auto page = NY_TRY(converted(bucket.ListObjects(ctx, &opts), bucket.Name, ""));
  if (page.More) {
    // The marker is an ordinary result that get can keep, so later pages need not probe this
    // folder again.
    level->TooLarge = true;
    return LevelPtr(std::move(level));
  }
  level->Whole = true;
  for (auto& item : page.Items) {
    if (item.IsPrefix) {
      return Unexpected(Error.New("the satellite listed the folder \"" + item.Path +
                                  "\" in a recursive listing of \"" + dir + "\""));
    }
    ListingEntry e = entryOf(item);
    level->Bytes += e.Bytes();
    level->Entries.push_back(std::move(e));
  }
  sortEntries(level->Entries);
  return LevelPtr(std::move(level));
}

Result<LevelPtr> ListingLevels::Level(const Context& ctx, const libuplink::Bucket& bucket,
                                      const std::string& dir, bool fresh) {
  return get(slotID(kLevelSlot, bucket.Name, dir), fresh,
             [&] { return ReadListingLevel(ctx, bucket, dir, limits_.MaxEntries); });
}

Result<LevelPtr> ListingLevels::Subtree(const Context& ctx, const libuplink::Bucket& bucket,
                                        const std::string& dir, bool fresh) {
  return get(slotID(kSubtreeSlot, bucket.Name, dir), fresh,
             [&] { return ReadListingSubtree(ctx, bucket, dir); });
}

Result<LevelPtr> ListingLevels::get(const std::string& id, bool fresh, const Reader& read) {
  uint64_t began = 0;
  {
    sync::MutexLock lock(mu_);
    Slot& slot = slots_[id];
    if (!fresh && slot.level && Clock::now() - slot.read <= limits_.MaxAge) {
      lru_.splice(lru_.begin(), lru_, slot.lru);
      stats_.Hits++;
      return slot.level;
    }
    slot.readers++;
    // A write during the read stamps the slot with a higher epoch: if began is 5, the write sets
    // ended to 6, and 6 <= 5 fails below, so the result is not kept.
    began = epoch_;
  }
  // Taken before the read, so that a level's age covers the time spent reading it.
  const auto readAt = Clock::now();
  auto level = read();

  sync::MutexLock lock(mu_);
  Slot& slot = slots_[id];
  slot.readers--;
  if (level) {
    stats_.Reads++;
    stats_.EntriesRead += static_cast<int64_t>((*level)->Entries.size());
  }
  // Kept unless a write ended the level while it was read, or a newer read
  // is kept already.
  const bool keep = level && slot.ended <= began && (*level)->Bytes <= limits_.MaxBytes &&
                    !(slot.level && slot.read > readAt);
  if (keep) {
    dropLocked(slot);
    slot.level = *level;
    slot.read = readAt;
    lru_.push_front(id);
    slot.lru = lru_.begin();
    bytes_ += (*level)->Bytes;
    while (bytes_ > limits_.MaxBytes && !lru_.empty()) {
      // A copy, because dropLocked erases the list node that holds this ID. The new level is at
      // the front and fits MaxBytes alone, so the loop stops before evicting it.
      const std::string victim = lru_.back();
      Slot& v = slots_[victim];
      dropLocked(v);
      if (v.readers == 0) slots_.erase(victim);
    }
  } else if (!slot.level && slot.readers == 0) {
    // A failed fresh read leaves an older kept level in place; only a slot with neither level nor
    // readers goes.
    slots_.erase(id);
  }
  return level;
}

void ListingLevels::dropLocked(Slot& slot) {
  if (!slot.level) return;
  bytes_ -= slot.level->Bytes;
  lru_.erase(slot.lru);
  slot.level.reset();
}

void ListingLevels::endSlotLocked(const std::string& id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  dropLocked(it->second);
  // Stamped even when no level was kept, since a running read may predate the write.
  it->second.ended = ++epoch_;
  if (it->second.readers == 0) slots_.erase(it);
}

void ListingLevels::EndKey(const std::string& bucket, const std::string& key) {
  sync::MutexLock lock(mu_);
  // For "a/b/c" the dirs are "", "a/" and "a/b/".
  for (size_t end = 0; end != std::string::npos;) {
    const std::string dir = key.substr(0, end);
    endSlotLocked(slotID(kLevelSlot, bucket, dir));
    endSlotLocked(slotID(kSubtreeSlot, bucket, dir));
    const size_t slash = key.find('/', end);
    end = slash == std::string::npos ? slash : slash + 1;
  }
}

void ListingLevels::EndBucket(const std::string& bucket) {
  sync::MutexLock lock(mu_);
  // Collected first, because endSlotLocked may erase from slots_ and invalidate the iteration.
  std::vector<std::string> ids;
  for (char kind : {kLevelSlot, kSubtreeSlot}) {
    const std::string start = slotID(kind, bucket, "");
    for (const auto& [id, slot] : slots_) {
      if (id.starts_with(start)) ids.push_back(id);
    }
  }
  for (const auto& id : ids) endSlotLocked(id);
}

ListingLevels::Stats ListingLevels::stats() const {
  sync::MutexLock lock(mu_);
  return stats_;
}

size_t ListingLevels::keptBytes() const {
  sync::MutexLock lock(mu_);
  return bytes_;
}

}  // namespace nyrda::s3gw
