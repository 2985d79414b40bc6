// The walk over sorted folder levels (listing_levels.h) that gives a
// bucket's keys in S3's byte order of the plain keys.
//
// A prefix names the level it lies in: dir is the prefix up to its last
// "/", and the rest (a part of a name, possibly empty) keeps the entries of
// that level whose names start with it. Recursive, the walk goes depth
// first into every folder it meets; otherwise folders are given as common
// prefixes. Only entries after the cursor (a full key) are given: the walk
// starts with a binary search in the prefix's level and, where the cursor
// lies inside a folder, descends along the cursor's own components, so a
// page needs only the levels on its path, not the whole bucket.
//
//   ListingWalk walk(prefix, cursor, recursive, [&](const std::string& dir) {
//     return levels.Level(ctx, bucket, dir, fresh);
//   });
//   while (auto next = NY_TRY(walk.Next())) { ... next->Key ... }
//   bool more = walk.More();
//
// The source may answer a folder with its whole subtree (ListingLevel::
// Whole): its entries are the keys below the folder, and the walk descends
// no further there.
//
// More is true while an entry is left on the walk's path. A folder counts
// as one (a folder exists only while a key lies in it), so a page can end
// truncated with a next page that finds the folder emptied meanwhile.
//
// Thread safety: a walk belongs to one thread; the level source is called
// from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/s3gw/listing_levels.h"
#include "platform/errs/errs.h"

namespace nyrda::s3gw {

struct WalkItem {
  std::string Key;  // the full key; a common prefix's ends in "/"
  ListingEntry Entry;
};

class ListingWalk {
 public:
  using Source = std::function<Result<LevelPtr>(const std::string& dir)>;

  ListingWalk(std::string prefix, std::string cursor, bool recursive, Source source)
      : prefix_(std::move(prefix)),
        cursor_(std::move(cursor)),
        recursive_(recursive),
        source_(std::move(source)) {}

  // The next entry after the cursor, or nullopt at the end.
  Result<std::optional<WalkItem>> Next();
  // Whether an entry is left (valid after Next).
  bool More() const;

 private:
  struct Frame {
    std::string dir;
    LevelPtr level;
    size_t next = 0;
    size_t end = 0;
  };
  // Pushes the level dir, kept to the entries whose names start with part
  // and lie after the cursor (relative to dir; nullopt: none), and below it
  // the levels along the cursor's components where it lies in a folder.
  Status push(const std::string& dir, const std::string& part, std::optional<std::string> cursor);
  Status start();

  const std::string prefix_;
  const std::string cursor_;
  const bool recursive_;
  const Source source_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

// The level a prefix lies in ("" or a path ending in "/") and the part of a
// name after it.
std::pair<std::string, std::string> SplitPrefix(const std::string& prefix);

}  // namespace nyrda::s3gw
