#include "pkg/s3gw/listing_walk.h"

#include <algorithm>

namespace nyrda::s3gw {

std::pair<std::string, std::string> SplitPrefix(const std::string& prefix) {
  const size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return {"", prefix};
  return {prefix.substr(0, slash + 1), prefix.substr(slash + 1)};
}

Status ListingWalk::start() {
  auto [dir, part] = SplitPrefix(prefix_);
  std::optional<std::string> cursor;
  if (!cursor_.empty()) {
    if (cursor_.starts_with(dir)) {
      cursor = cursor_.substr(dir.size());
    } else if (cursor_ > dir) {
      return Ok();  // after every key of the level: nothing to list
    }
    // Otherwise before every key of the level: no cursor within it.
  }
  return push(dir, part, std::move(cursor));
}

Status ListingWalk::push(const std::string& topDir, const std::string& topPart,
                         std::optional<std::string> cursor) {
  std::string dir = topDir;
  std::string part = topPart;
  for (;;) {
    auto level = NY_TRY(source_(dir));
    const auto& entries = level->Entries;
    auto byName = [](const ListingEntry& e, const std::string& name) { return e.Name < name; };
    auto lo = std::lower_bound(entries.begin(), entries.end(), part, byName);
    auto hi = std::partition_point(lo, entries.end(),
                                   [&](const ListingEntry& e) { return e.Name.starts_with(part); });
    auto from = lo;
    std::optional<std::string> inside;  // the cursor's folder in this level
    if (cursor) {
      from = std::upper_bound(
          entries.begin(), entries.end(), *cursor,
          [](const std::string& name, const ListingEntry& e) { return name < e.Name; });
      from = std::clamp(from, lo, hi);
      // Only a folder whose name the cursor starts with sorts before the
      // cursor and still holds keys after it; it is the entry just before.
      if (recursive_ && from != lo) {
        const ListingEntry& before = *(from - 1);
        if (before.IsPrefix && cursor->starts_with(before.Name)) inside = before.Name;
      }
    }
    stack_.push_back(Frame{dir, level, static_cast<size_t>(from - entries.begin()),
                           static_cast<size_t>(hi - entries.begin())});
    if (!inside) return Ok();
    cursor = cursor->substr(inside->size());
    dir += *inside;
    part.clear();
  }
}

Result<std::optional<WalkItem>> ListingWalk::Next() {
  if (!started_) {
    started_ = true;
    NY_RETURN_IF_ERROR(start());
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.end) {
      stack_.pop_back();
      continue;
    }
    const ListingEntry& e = top.level->Entries[top.next++];
    std::string key = top.dir + e.Name;
    if (e.IsPrefix && recursive_) {
      // top is not used after the push, which may move the stack.
      NY_RETURN_IF_ERROR(push(key, "", std::nullopt));
      continue;
    }
    return std::optional<WalkItem>(WalkItem{std::move(key), e});
  }
  return std::optional<WalkItem>();
}

bool ListingWalk::More() const {
  return std::any_of(stack_.begin(), stack_.end(), [](const Frame& f) { return f.next < f.end; });
}

}  // namespace nyrda::s3gw
