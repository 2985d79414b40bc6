// Contract checks shared by the tests of every KeyValueStore implementation.
// Each function empties nothing itself: call it on a fresh, empty store.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/storage.h"

namespace nyrda::storage::storetest {

// An iteration entry held as owned strings, so it can be kept and compared after the Iterate call
// that produced it has returned. With prefix set, key names a rolled-up group rather than a stored
// key.
struct Want {
  std::string key;
  bool prefix = false;
  std::string value;
};

// Drains the iterator inside the callback, where the store hands it over, and copies each item
// before the next call of Next reuses the same ListItem. A failed Iterate is recorded with
// EXPECT_TRUE, so the entries gathered up to then are still returned and the caller's comparison
// still runs.
inline std::vector<Want> Collect(KeyValueStore& s, const IterateOptions& opts) {
  std::vector<Want> got;
  auto st = s.Iterate(opts, [&](Iterator& it) -> Status {
    ListItem item;
    while (it.Next(item)) {
      got.push_back({item.Key.String(), item.IsPrefix, item.Value.String()});
    }
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Text();
  return got;
}

// Turns entries into one line that compares as plain text: a stored key a with value va and a
// group b/ give a=va,b/(p). An entry with an empty value shows its key alone.
inline std::string Render(const std::vector<Want>& w) {
  std::string out;
  for (const auto& x : w) {
    if (!out.empty()) out += ",";
    out += x.key;
    if (x.prefix)
      out += "(p)";
    else if (!x.value.empty())
      out += "=" + x.value;
  }
  return out;
}

// The value is the letter v plus the key, which is why b/1 appears as b/1=vb/1 in the expected
// strings.
inline void PutAll(KeyValueStore& s, const std::vector<std::string>& keys) {
  for (const auto& k : keys) ASSERT_TRUE(s.Put(Key(k), Value("v" + k)));
}

// Basic get, put, delete rules.
inline void CheckCrud(KeyValueStore& s) {
  EXPECT_TRUE(ErrEmptyKey.Has(s.Put(Key(), Value("x"))));
  EXPECT_EQ(s.Put(Key(), Value("x")).error().Text(), "empty key");
  EXPECT_TRUE(ErrEmptyKey.Has(s.Delete(Key())));
  auto g = s.Get(Key());
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Has(ErrEmptyKey));

  auto missing = s.Get(Key("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(ErrKeyNotFound));
  EXPECT_EQ(missing.error().Text(), "key not found: nope");

  ASSERT_TRUE(s.Put(Key("k"), Value("one")));
  ASSERT_TRUE(s.Put(Key("k"), Value("two")));
  auto v = s.Get(Key("k"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->String(), "two");

  // Binary keys and values survive.
  std::string bk("\x00\xff\x01", 3), bv("\x00\x00\xfe", 3);
  // Both strings were built with a length of 3, since their zero bytes would end a C string early;
  // the store has to keep them by length as well.
  ASSERT_TRUE(s.Put(Key(bk), Value(bv)));
  auto bvv = s.Get(Key(bk));
  ASSERT_TRUE(bvv);
  EXPECT_EQ(bvv->String(), bv);

  EXPECT_TRUE(s.Delete(Key("k")));
  EXPECT_TRUE(s.Delete(Key("k")));  // absent: no error
  EXPECT_FALSE(s.Get(Key("k")));
  EXPECT_TRUE(s.Delete(Key(bk)));
}

// Results must line up with the requested keys: k1 and y are stored, k2 and x are not, so slots 0
// and 3 hold values and slots 1 and 2 are empty. A missing key is an empty slot, not a failure of
// the call.
inline void CheckGetAll(KeyValueStore& s) {
  ASSERT_TRUE(s.Put(Key("k1"), Value("one")));
  ASSERT_TRUE(s.Put(Key("y"), Value("yes")));
  auto vals = s.GetAll(Keys{Key("k1"), Key("k2"), Key("x"), Key("y")});
  ASSERT_TRUE(vals) << vals.error().Text();
  ASSERT_EQ(vals->size(), 4u);
  ASSERT_TRUE((*vals)[0]);
  EXPECT_EQ((*vals)[0]->String(), "one");
  EXPECT_FALSE((*vals)[1]);
  EXPECT_FALSE((*vals)[2]);
  ASSERT_TRUE((*vals)[3]);
  EXPECT_EQ((*vals)[3]->String(), "yes");

  Keys many;
  // Builds one key more than allowed. Popping the last one below leaves exactly LookupLimit keys,
  // which must pass although k0, for one, is not stored.
  for (int i = 0; i < LookupLimit + 1; ++i) many.push_back(Key("k" + std::to_string(i)));
  auto over = s.GetAll(many);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrLimitExceeded()));
  EXPECT_EQ(over.error().Text(), "limit exceeded");
  many.pop_back();
  EXPECT_TRUE(s.GetAll(many));

  auto none = s.GetAll(Keys{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

struct IterCase {
  const char* name;
  std::vector<std::string> keys;
  IterateOptions opts;
  std::string want;  // Render() form
};

// First is inclusive: a lower bound going forward, an upper bound in reverse. Over a/1, a/2, b, c
// a reverse run from b gives b and then a/(p). Without Recurse, keys that share the text up to the
// next slash after the prefix collapse into one entry.
inline std::vector<IterCase> IterCases() {
  auto opt = [](std::string prefix, std::string first, bool recurse, bool reverse) {
    IterateOptions o;
    o.Prefix = Key(prefix);
    o.First = Key(first);
    o.Recurse = recurse;
    o.Reverse = reverse;
    return o;
  };
  std::vector<std::string> abc = {"a", "b/1", "b/2", "c/x/y"};
  std::vector<std::string> ab = {"a/1", "a/2", "b"};
  std::vector<std::string> abcd = {"a/1", "a/2", "b", "c"};
  std::string ff("p\xff", 2), ff2("p\xff\xff", 3);
  // The letters are appended at run time because in a literal the a or b would be read as a
  // further hex digit of the \xff escape. The keys p, o and q lie just outside the prefixes, so a
  // range whose end is computed wrongly shows up.
  std::vector<std::string> ffkeys = {"p", ff, ff + "a", ff2, ff2 + "b", "q", "o"};
  return {
      {"flat ascending", abc, opt("", "", false, false), "a=va,b/(p),c/(p)"},
      {"flat descending", abc, opt("", "", false, true), "c/(p),b/(p),a=va"},
      {"recursive ascending", abc, opt("", "", true, false), "a=va,b/1=vb/1,b/2=vb/2,c/x/y=vc/x/y"},
      {"recursive descending", abc, opt("", "", true, true), "c/x/y=vc/x/y,b/2=vb/2,b/1=vb/1,a=va"},
      {"prefix plain items", abc, opt("b/", "", false, false), "b/1=vb/1,b/2=vb/2"},
      {"prefix from first", abc, opt("b/", "b/2", true, false), "b/2=vb/2"},
      {"prefix reverse", abc, opt("b/", "", true, true), "b/2=vb/2,b/1=vb/1"},
      {"prefix nested collapse", abc, opt("c/", "", false, false), "c/x/(p)"},
      {"first before prefix", abc, opt("b/", "a", true, false), "b/1=vb/1,b/2=vb/2"},
      {"first ascending no prefix", abc, opt("", "b/2", true, false), "b/2=vb/2,c/x/y=vc/x/y"},
      {"first between keys", abc, opt("", "b/10", true, false), "b/2=vb/2,c/x/y=vc/x/y"},
      {"backward non-recursive", ab, opt("", "", false, true), "b=vb,a/(p)"},
      {"backward first b", abcd, opt("", "b", false, true), "b=vb,a/(p)"},
      {"backward first between", abcd, opt("", "bb", true, true), "b=vb,a/2=va/2,a/1=va/1"},
      {"backward first beyond prefix range", abcd, opt("a/", "z", true, true), "a/2=va/2,a/1=va/1"},
      {"backward first inside prefix", abcd, opt("a/", "a/1", true, true), "a/1=va/1"},
      {"backward prefix ending in 0xff", ffkeys, opt(ff, "", true, true),
       ff2 + "b=v" + ff2 + "b," + ff2 + "=v" + ff2 + "," + ff + "a=v" + ff + "a," + ff + "=v" + ff},
      {"backward prefix of 0xff only",
       {"\xff", "\xff\xff", "a"},
       opt("\xff", "", true, true),
       "\xff\xff=v\xff\xff,\xff=v\xff"},
      {"forward prefix ending in 0xff", ffkeys, opt(ff2, "", true, false),
       ff2 + "=v" + ff2 + "," + ff2 + "b=v" + ff2 + "b"},
      {"empty store", {}, opt("", "", false, false), ""},
      {"prefix matches nothing", abc, opt("zz", "", false, true), ""},
  };
}

// Needs an empty store for each case: PutAll only adds, so keys left by an earlier case would
// appear in the result.
inline void CheckIterate(KeyValueStore& s, const IterCase& c) {
  PutAll(s, c.keys);
  EXPECT_EQ(Render(Collect(s, c.opts)), c.want) << c.name;
}

inline void CheckIterateError(KeyValueStore& s) {
  ASSERT_TRUE(s.Put(Key("a"), Value("1")));
  // Static storage lets the lambda below use it without a capture.
  static constexpr ErrorClass kTest{"callback"};
  auto st = s.Iterate(IterateOptions{},
                      [](Iterator&) -> Status { return std::unexpected(kTest.New("stop")); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(kTest));
}

// Keys go in as c, a, b to show that List returns them sorted, and that it starts at the given key
// inclusively.
inline void CheckList(KeyValueStore& s) {
  PutAll(s, {"c", "a", "b"});
  auto k = s.List(Key(), 5);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Strings(), (std::vector<std::string>{"a", "b", "c"}));
  auto from = s.List(Key("b"), 1);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->Strings(), (std::vector<std::string>{"b"}));
  // With a, b and c this makes LookupLimit + 8 keys, enough to show that a limit of 0 or below is
  // treated as LookupLimit and not as no limit.
  for (int i = 0; i < LookupLimit + 5; ++i) {
    ASSERT_TRUE(s.Put(Key("m" + std::to_string(i)), Value("x")));
  }
  auto all = s.List(Key(), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(LookupLimit));
  auto neg = s.List(Key(), -3);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->size(), static_cast<size_t>(LookupLimit));
}

}  // namespace nyrda::storage::storetest
