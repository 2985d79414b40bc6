// The ordered byte-key store contract and the listing helpers its
// implementations share.
//
// Keys and values are byte strings. A store delivers its entries in unsigned
// lexicographic byte order; with Recurse false, keys below the delimiter "/"
// after the prefix collapse into one prefix item each.
//
// Thread safety: the plain types are values. The thread rules of a
// KeyValueStore are those of its implementation; the listing functions keep no
// state.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::storage {

// Error classes and sentinels of every store.
inline constexpr ErrorClass ErrKeyNotFound{"key not found"};
inline constexpr ErrorClass ErrEmptyKey{"empty key"};
// The plain error "limit exceeded", compared by identity.
const Error& ErrLimitExceeded();

inline constexpr std::byte Delimiter{'/'};
inline constexpr int LookupLimit = 1000;

// A byte string; the shared shape of Key and Value.
template <typename Tag>
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string s) : data_(std::move(s)) {}  // NOLINT: implicit by design
  Bytes(std::string_view s) : data_(s) {}        // NOLINT
  Bytes(const char* s) : data_(s) {}             // NOLINT
  static Bytes FromBytes(std::span<const std::byte> b) {
    return Bytes(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  bool IsZero() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const std::byte> AsBytes() const {
    return {reinterpret_cast<const std::byte*>(data_.data()), data_.size()};
  }
  std::vector<std::byte> MarshalBinary() const {
    auto b = AsBytes();
    return {b.begin(), b.end()};
  }
  // The bytes as text.
  const std::string& String() const { return data_; }
  std::string& MutableString() { return data_; }

  // Unsigned lexicographic order; a proper prefix sorts first.
  int Compare(const Bytes& o) const {
    size_t n = std::min(data_.size(), o.data_.size());
    for (size_t i = 0; i < n; ++i) {
      auto a = static_cast<unsigned char>(data_[i]);
      auto b = static_cast<unsigned char>(o.data_[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    if (data_.size() == o.data_.size()) return 0;
    return data_.size() < o.data_.size() ? -1 : 1;
  }
  bool Less(const Bytes& o) const { return Compare(o) < 0; }
  bool Equal(const Bytes& o) const { return data_ == o.data_; }
  bool HasPrefix(const Bytes& p) const {
    return data_.size() >= p.data_.size() && data_.compare(0, p.data_.size(), p.data_) == 0;
  }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.data_ == b.data_; }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    int c = a.Compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  std::string data_;
};

struct KeyTag {};
struct ValueTag {};
using Key = Bytes<KeyTag>;
using Value = Bytes<ValueTag>;

// An ordered list of keys.
class Keys : public std::vector<Key> {
 public:
  using std::vector<Key>::vector;
  std::vector<std::vector<std::byte>> ByteSlices() const;
  std::vector<std::string> Strings() const;
};

// Values in the order of the keys asked for; an absent value stands for an
// absent key (distinct from a stored empty value).
using Values = std::vector<std::optional<Value>>;

// One entry of an iteration. IsPrefix marks an entry that stands for every key
// below a delimiter; it has no value.
struct ListItem {
  storage::Key Key;
  storage::Value Value;
  bool IsPrefix = false;
  bool Less(const ListItem& o) const { return this->Key.Less(o.Key); }
  friend bool operator==(const ListItem&, const ListItem&) = default;
};

// A list of items, sortable by key.
class Items : public std::vector<ListItem> {
 public:
  using std::vector<ListItem>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t k) const { return (*this)[i].Less((*this)[k]); }
  void Swap(size_t i, size_t k) { std::swap((*this)[i], (*this)[k]); }
  // The keys in order; an empty list gives an empty (absent) key list.
  Keys GetKeys() const;
};

struct IterateOptions {
  Key Prefix;            // only keys that begin with it
  Key First;             // where to start; empty: the start (or end, reversed) of the prefix range
  bool Recurse = false;  // false collapses keys below the delimiter
  bool Reverse = false;  // descending order
};

// Walks items; Next fills the caller's item and returns false at the end. The
// item's buffers belong to the iterator: a caller that keeps them copies them.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual bool Next(ListItem& item) = 0;
};

// A function used as an Iterator.
class IteratorFunc : public Iterator {
 public:
  explicit IteratorFunc(std::function<bool(ListItem&)> fn) : fn_(std::move(fn)) {}
  bool Next(ListItem& item) override { return fn_(item); }

 private:
  std::function<bool(ListItem&)> fn_;
};

// Walks a prepared list, copying the item at Index into the caller's item.
class StaticIterator : public Iterator {
 public:
  StaticIterator() = default;
  explicit StaticIterator(storage::Items items) : Items(std::move(items)) {}
  bool Next(ListItem& item) override;

  storage::Items Items;
  size_t Index = 0;
};

using IterateFunc = std::function<Status(Iterator&)>;

// The ordered key-value store.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // Releases the store.
  virtual Status Close() = 0;
  // Removes the key; an absent key is no error; an empty key fails with ErrEmptyKey.
  virtual Status Delete(const Key& key) = 0;
  // The value; an absent key fails with ErrKeyNotFound (message: the key as
  // text); an empty key with ErrEmptyKey.
  virtual Result<Value> Get(const Key& key) = 0;
  // The values in key order; more than LookupLimit keys fail with ErrLimitExceeded().
  virtual Result<Values> GetAll(const Keys& keys) = 0;
  // Calls fn once with an iterator over the selected items and returns its result.
  virtual Status Iterate(const IterateOptions& opts, const IterateFunc& fn) = 0;
  // Up to limit keys from first on (ListKeys).
  virtual Result<Keys> List(const Key& first, int limit) = 0;
  // Stores value under key; an empty key fails with ErrEmptyKey.
  virtual Status Put(const Key& key, const Value& value) = 0;
};

// Sorts items by key, then collapses every item whose key holds the delimiter
// after the prefix into one prefix item cut just after that delimiter (once per
// cut). Rewrites the list in place and returns it.
Items& SortAndCollapse(Items& items, const Key& prefix);

// Reverses the list in place.
Items& ReverseItems(Items& items);

// Up to limit keys (0 or less, or over LookupLimit: LookupLimit) from first on,
// through a recursive ascending iteration without prefix.
Result<Keys> ListKeys(KeyValueStore& store, const Key& first, int limit);

// The cut of key after the first delimiter that follows the prefix, if any.
std::optional<Key> CutAfterDelimiter(const Key& key, const Key& prefix);

}  // namespace nyrda::storage
