/*
 * Tests the key type, the listing helpers and the store contract without any server. A small store
 * over std::map stands in for a real one: its Iterate gathers the matching entries, shapes them
 * with SortAndCollapse and ReverseItems and hands them out through a StaticIterator, while its
 * List goes through ListKeys and so back into Iterate. The storetest checks run on it, which
 * exercises the helpers and the checks together.
 */
#include "storage/storage.h"

#include <map>

#include <gtest/gtest.h>

#include "storage/storetest.h"

namespace nyrda::storage {
namespace {

// A map-backed store that iterates the way a gathering store does: collect,
// collapse, reverse.
class MemoryStore : public KeyValueStore {
 public:
  Status Close() override { return Ok(); }
  Status Delete(const Key& key) override {
    if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
    m_.erase(key);
    return Ok();
  }
  Result<Value> Get(const Key& key) override {
    if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
    auto it = m_.find(key);
    if (it == m_.end()) return std::unexpected(ErrKeyNotFound.New(key.String()));
    return it->second;
  }
  Result<Values> GetAll(const Keys& keys) override {
    // Exactly 1000 keys are still accepted; 1001 fail before any lookup.
    if (keys.size() > static_cast<size_t>(LookupLimit)) return std::unexpected(ErrLimitExceeded());
    Values out;
    // One entry goes out per key asked for, repeats included, so positions match the request. An
    // absent key gives an empty optional, not an empty value.
    for (const auto& k : keys) {
      auto it = m_.find(k);
      if (it == m_.end())
        out.emplace_back();
      else
        out.emplace_back(it->second);
    }
    return out;
  }
  Status Iterate(const IterateOptions& o, const IterateFunc& fn) override {
    Items items;
    for (const auto& [k, v] : m_) {
      if (!k.HasPrefix(o.Prefix)) continue;
      // First is inclusive in both directions: a lower bound going up, an upper bound in reverse.
      if (!o.First.IsZero() && !o.Reverse && k.Less(o.First)) continue;
      if (!o.First.IsZero() && o.Reverse && o.First.Less(k)) continue;
      items.push_back({k, v, false});
    }
    // Collapsing sorts in ascending order, so it has to come before the reversal or it would undo
    // it. The bound was applied to the full keys: with First "b/2", the key "b/2" still yields the
    // prefix item "b/", which sorts before First.
    if (!o.Recurse) SortAndCollapse(items, o.Prefix);
    if (o.Reverse) ReverseItems(items);
    // The iterator lives only as long as this call, so fn must not keep a reference to it.
    StaticIterator it(std::move(items));
    return fn(it);
  }
  Result<Keys> List(const Key& first, int limit) override { return ListKeys(*this, first, limit); }
  Status Put(const Key& key, const Value& value) override {
    if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
    m_[key] = value;
    return Ok();
  }

 private:
  std::map<Key, Value> m_;
};

TEST(Key, OrderAndForms) {
  EXPECT_TRUE(Key("a").Less(Key("ab")));
  EXPECT_FALSE(Key("ab").Less(Key("a")));
  // With signed characters, 0x80 would be negative and sort before "a".
  EXPECT_TRUE(Key("a").Less(Key("\x80")));  // unsigned bytes
  EXPECT_TRUE(Key("x").Equal(Key("x")));
  EXPECT_TRUE(Key().IsZero());
  EXPECT_TRUE(Value().IsZero());
  EXPECT_FALSE(Value("v").IsZero());
  EXPECT_EQ(Key("ab").MarshalBinary().size(), 2u);
  Keys ks{Key("a"), Key("b")};
  EXPECT_EQ(ks.Strings(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ks.ByteSlices()[1][0], std::byte{'b'});
}

TEST(Items, SortAndCollapse) {
  Items items{{Key("c/x/y"), Value("3"), false},
              {Key("a"), Value("1"), false},
              {Key("b/2"), Value("2"), false},
              {Key("b/1"), Value("2"), false}};
  // "b/2" and "b/1" share the cut "b/" and become one item, while "c/x/y" is cut at its first
  // delimiter, not its last. Prefix items lose their value.
  SortAndCollapse(items, Key());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (ListItem{Key("a"), Value("1"), false}));
  EXPECT_EQ(items[1], (ListItem{Key("b/"), Value(), true}));
  EXPECT_EQ(items[2], (ListItem{Key("c/"), Value(), true}));
  ReverseItems(items);
  EXPECT_EQ(items[0].Key.String(), "c/");
  EXPECT_EQ(items.GetKeys().Strings(), (std::vector<std::string>{"c/", "b/", "a"}));
  EXPECT_TRUE(Items().GetKeys().empty());

  // Only a delimiter after the prefix counts: "b/1" has none and stays whole, and "b/2/z" is cut
  // to "b/2/".
  Items pre{{Key("b/1"), Value("x"), false}, {Key("b/2/z"), Value("y"), false}};
  SortAndCollapse(pre, Key("b/"));
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_FALSE(pre[0].IsPrefix);
  EXPECT_EQ(pre[1].Key.String(), "b/2/");
  EXPECT_TRUE(pre[1].IsPrefix);
}

TEST(StaticIterator, Walks) {
  StaticIterator it(Items{{Key("a"), Value("1"), false}, {Key("b"), Value("2"), false}});
  ListItem item;
  ASSERT_TRUE(it.Next(item));
  EXPECT_EQ(item.Key.String(), "a");
  ASSERT_TRUE(it.Next(item));
  EXPECT_EQ(item.Value.String(), "2");
  EXPECT_FALSE(it.Next(item));
  int calls = 0;
  // Returns true twice and false on the third call, which the count includes.
  IteratorFunc f([&](ListItem&) { return ++calls < 3; });
  while (f.Next(item)) {
  }
  EXPECT_EQ(calls, 3);
}

TEST(MemoryStore, Contract) {
  {
    MemoryStore s;
    storetest::CheckCrud(s);
  }
  {
    MemoryStore s;
    storetest::CheckGetAll(s);
  }
  {
    MemoryStore s;
    storetest::CheckList(s);
  }
  {
    MemoryStore s;
    storetest::CheckIterateError(s);
  }
  // Each case gets a new store, so no keys carry over.
  for (const auto& c : storetest::IterCases()) {
    MemoryStore s;
    storetest::CheckIterate(s, c);
  }
}

TEST(ListKeysDeath, NilKeyStopsTheProgram) {
  class Broken : public MemoryStore {
   public:
    // Put refuses an empty key, so the walk itself has to deliver one.
    Status Iterate(const IterateOptions&, const IterateFunc& fn) override {
      StaticIterator it(Items{{Key(), Value("x"), false}});
      return fn(it);
    }
  };
  Broken b;
  // The statement runs in a child process, which must die with "nil key" in its error output.
  EXPECT_DEATH((void)ListKeys(b, Key(), 1), "nil key");
}

}  // namespace
}  // namespace nyrda::storage
