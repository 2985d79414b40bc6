/*
 * Holds the list handling that store implementations share. Gathered items are sorted and folded
 * by SortAndCollapse, and StaticIterator can then hand them out; for a descending walk
 * ReverseItems has to come after the folding, since sorting would undo it. ListKeys works the
 * other way round and draws its keys from a store's own Iterate.
 */
#include "storage/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nyrda::storage {

const Error& ErrLimitExceeded() {
  // Never deleted, so the reference stays valid during shutdown and its address can serve for
  // comparison by identity.
  static const Error* e = new Error("limit exceeded");
  return *e;
}

std::vector<std::vector<std::byte>> Keys::ByteSlices() const {
  std::vector<std::vector<std::byte>> out;
  out.reserve(size());
  for (const auto& k : *this) out.push_back(k.MarshalBinary());
  return out;
}

std::vector<std::string> Keys::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& k : *this) out.push_back(k.String());
  return out;
}

Keys Items::GetKeys() const {
  Keys keys;
  keys.reserve(size());
  for (const auto& it : *this) keys.push_back(it.Key);
  return keys;
}

bool StaticIterator::Next(ListItem& item) {
  if (Index >= Items.size()) return false;
  item = Items[Index];
  ++Index;
  return true;
}

std::optional<Key> CutAfterDelimiter(const Key& key, const Key& prefix) {
  const std::string& s = key.String();
  if (s.size() < prefix.size()) return std::nullopt;
  // The search starts after the prefix: "a/b/c" with prefix "a/" gives "a/b/", with prefix "a" it
  // gives "a/". Only lengths are compared, so the caller must ensure that key begins with prefix.
  auto pos = s.find(static_cast<char>(Delimiter), prefix.size());
  if (pos == std::string::npos) return std::nullopt;
  return Key(s.substr(0, pos + 1));
}

Items& SortAndCollapse(Items& items, const Key& prefix) {
  std::sort(items.begin(), items.end(),
            [](const ListItem& a, const ListItem& b) { return a.Less(b); });
  Items out;
  out.reserve(items.size());
  std::optional<Key> last_cut;
  for (auto& item : items) {
    // Sorting puts keys with the same cut side by side, so remembering the last cut is enough:
    // "a/x", "a/y", "b" become "a/" and "b".
    if (last_cut && item.Key.HasPrefix(*last_cut)) continue;
    last_cut.reset();
    if (auto cut = CutAfterDelimiter(item.Key, prefix)) {
      out.push_back(ListItem{*cut, Value(), true});
      last_cut = std::move(cut);
      continue;
    }
    out.push_back(std::move(item));
  }
  items = std::move(out);
  return items;
}

Items& ReverseItems(Items& items) {
  std::reverse(items.begin(), items.end());
  return items;
}

Result<Keys> ListKeys(KeyValueStore& store, const Key& first, int limit) {
  if (limit <= 0 || limit > LookupLimit) limit = LookupLimit;
  Keys keys;
  IterateOptions opts;
  opts.First = first;
  opts.Recurse = true;
  auto st = store.Iterate(opts, [&](Iterator& it) -> Status {
    ListItem item;
    // The limit is tested first, so no item is drawn from the iterator and then dropped.
    while (static_cast<int>(keys.size()) < limit && it.Next(item)) {
      if (item.Key.IsZero()) {
        // A store never delivers an item without a key.
        std::fputs("nil key\n", stderr);
        std::abort();
      }
      keys.push_back(item.Key);
    }
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return keys;
}

}  // namespace nyrda::storage
