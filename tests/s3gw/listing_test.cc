// Listings in S3's order: the plain keys in byte order across every page.
//
// - The walk over sorted levels alone, on random key sets, against the same
//   query on a sorted list of the keys.
// - The object layer over the test network under each path cipher: a few
//   thousand keys (mixed case, digits, "-", "~", non-ASCII names, nested
//   folders, a key and a folder of the same name), listed v1 and v2 with
//   page sizes 1, 7 and 1000, cursors that are keys, that are not, that sort
//   before and after everything, and prefixes that end inside names; every
//   page compared with the sorted list's answer.
// - The cache of sorted levels: a deep recursive listing with pages of one
//   key reads each level once; every kind of write ends the levels it
//   touches; the limit on a level's size; the cache's own limits.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/s3gw/listing_levels.h"
#include "pkg/s3gw/listing_walk.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

using s3gw::ErrLevelTooLarge;
using s3gw::LevelPtr;
using s3gw::ListingEntry;
using s3gw::ListingLevel;
using s3gw::ListingLevels;
using s3gw::ListingWalk;

// Checks listings against a simple model that answers each query from a plain sorted vector of
// keys. The walk is tried first on levels built in memory from random key sets, then the whole
// object layer is compared with the model page by page on one network per path cipher. In both,
// the model gets the same prefix, cursor and page size as the tested code. The last part watches
// the level cache through its read and hit counters, taken as differences where the cache is
// shared by a suite. The stored objects that are compared by size have their own key as body, so
// the expected size follows from the name.
Context Bg() { return Context::Background(); }

// The S3 answer to a query over sorted keys: the entries after the cursor
// (objects, and with the delimiter "/" common prefixes, in one order), the
// first max of them.
struct ModelPage {
  // The entries list holds objects and prefixes merged in the order of the listing; its last
  // element is the cursor that leads to the next page.
  std::vector<std::string> objects, prefixes, entries;
  // True only if a further entry exists beyond the page; a page that is exactly full at the end of
  // the listing is not truncated.
  bool truncated = false;
};

// Needs the keys in byte order: keys below one folder are then neighbours, so remembering the last
// prefix is enough to report it once, and the loop may stop at the first entry beyond max.
ModelPage Model(const std::vector<std::string>& sorted, const std::string& prefix, bool delimited,
                const std::string& cursor, int max, const std::string& skip = "") {
  ModelPage p;
  std::string lastPrefix;
  for (const auto& k : sorted) {
    // The skip argument leaves out one exact key; the empty default leaves out none of the test
    // keys.
    if (!k.starts_with(prefix) || k == skip) continue;
    std::string entry = k;
    bool isPrefix = false;
    if (delimited) {
      // The search begins behind the prefix, so slashes within it do not count. For the prefix
      // "photos/" the key "photos/2024/img000.jpg" becomes the entry "photos/2024/", while the key
      // "photos/" itself stays an object.
      const size_t slash = k.find('/', prefix.size());
      if (slash != std::string::npos) {
        entry = k.substr(0, slash + 1);
        isPrefix = true;
      }
    }
    // The entry is compared with the cursor, not the key. After the cursor "b/" the key "b/1" is
    // larger, but its entry "b/" is not, so a folder already reported does not come back.
    if (entry <= cursor || (isPrefix && entry == lastPrefix)) continue;
    // Tested before the entry is added, so truncated is set by an entry that really follows.
    if (static_cast<int>(p.entries.size()) == max) {
      p.truncated = true;
      break;
    }
    (isPrefix ? p.prefixes : p.objects).push_back(entry);
    p.entries.push_back(entry);
    if (isPrefix) lastPrefix = entry;
  }
  return p;
}

// Walk ----------------------------------------------------------------------

// The sorted level dir of a key set, as the library and the sort give it;
// its whole subtree when whole.
LevelPtr LevelOf(const std::set<std::string>& keys, const std::string& dir, bool whole = false) {
  auto level = std::make_shared<ListingLevel>();
  level->Whole = whole;
  // Keys with a common beginning are neighbours in the set, so the range starts at the lower bound
  // and ends at the first key outside the folder.
  for (auto it = keys.lower_bound(dir); it != keys.end() && it->starts_with(dir); ++it) {
    // Names in a level are relative to it. A key equal to dir leaves an empty name, which is a
    // legitimate entry.
    const std::string rest = it->substr(dir.size());
    // A whole level looks for no slash, so deeper keys keep their full relative names and no entry
    // is a prefix.
    const size_t slash = whole ? std::string::npos : rest.find('/');
    ListingEntry e;
    // A folder's name keeps its slash. It sorts by that slash: "a-c" comes before "a/", and "a0"
    // after it.
    e.Name = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
    e.IsPrefix = slash != std::string::npos;
    // Looking at the last entry is enough to drop repeats, because the keys of one folder follow
    // each other.
    if (level->Entries.empty() || level->Entries.back().Name != e.Name) {
      level->Entries.push_back(std::move(e));
    }
  }
  std::sort(level->Entries.begin(), level->Entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return level;
}

TEST(ListingWalk, GivesTheSortedListsAnswerOnRandomKeys) {
  // A fixed seed gives the same sequence in every run, so a failing trial can be repeated.
  std::mt19937 rng(7);
  // Chosen around the slash: "-" sorts just below it and "0" is the next byte above it, which is
  // where folder order and key order are easily confused. "~" is above the letters, and the
  // two-byte character is above all ASCII.
  const std::vector<std::string> alphabet = {"a", "b", "-", "/", "0", "~", "\xc3\xa9", "A"};
  // Joins between 1 and maxLen pieces of the alphabet, so the result can start or end with a slash
  // or contain empty folder names.
  auto word = [&](int maxLen) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % maxLen);
    for (int i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int trial = 0; trial < 40; trial++) {
    std::set<std::string> keys;
    while (keys.size() < 150) keys.insert(word(7));
    const std::vector<std::string> sorted(keys.begin(), keys.end());
    // Besides random words, the queries below get pieces of real keys, so that a good share of
    // them matches something.
    std::vector<std::string> prefixes = {"", word(2), word(3)};
    std::vector<std::string> cursors = {"", word(4), sorted[rng() % sorted.size()],
                                        "\xf4\x8f\xbf\xbf"};
    for (int i = 0; i < 3; i++) {
      const std::string& k = sorted[rng() % sorted.size()];
      // Cuts after any byte, from one byte up to the whole key, so a prefix may end inside a name
      // or even inside the two-byte character.
      prefixes.push_back(k.substr(0, 1 + rng() % k.size()));
      cursors.push_back(k.substr(0, 1 + rng() % k.size()));
    }
    for (const auto& prefix : prefixes) {
      for (const auto& cursor : cursors) {
        // With 0 every folder that has keys is read level by level, with 8 small folders come
        // whole and large ones do not, and with 1000 everything comes whole, since there are 150
        // keys. The answer must not depend on which of these the walk was given.
        for (auto [recursive, wholeUpTo] :
             {std::pair{true, 0}, {true, 8}, {true, 1000}, {false, 0}}) {
          for (int max : {1, 3, 1000}) {
            // Recursive, folders of at most wholeUpTo keys come whole.
            ListingWalk walk(prefix, cursor, recursive, [&](const std::string& dir) {
              // Counts the keys below dir, which decides whether this folder is handed over whole.
              auto under = std::count_if(keys.lower_bound(dir), keys.end(),
                                         [&](const std::string& k) { return k.starts_with(dir); });
              return Result<LevelPtr>(LevelOf(keys, dir, under <= wholeUpTo));
            });
            std::vector<std::string> got, gotPrefixes;
            // The walk does not know the page size; the caller stops pulling when it has enough,
            // and an empty result marks the end.
            while (static_cast<int>(got.size()) < max) {
              auto next = walk.Next();
              ASSERT_OK(next);
              if (!*next) break;
              got.push_back((*next)->Key);
              if ((*next)->Entry.IsPrefix) gotPrefixes.push_back((*next)->Key);
            }
            ModelPage want = Model(sorted, prefix, !recursive, cursor, max);
            ASSERT_EQ(got, want.entries)
                << "prefix " << prefix << " cursor " << cursor
                << (recursive ? " recursive" : " delimited") << " whole " << wholeUpTo;
            ASSERT_EQ(gotPrefixes, want.prefixes);
            // More() is asked after the page was taken and must say whether another entry follows,
            // the same question that the model answers with truncated.
            EXPECT_EQ(walk.More(), want.truncated) << prefix << " " << cursor;
          }
        }
      }
    }
  }
}

TEST(ListingWalk, AFailingLevelFailsTheWalk) {
  // The first level already fails. The walk must pass the error on with its class and must not
  // report an empty listing.
  ListingWalk walk("a/", "", true, [](const std::string&) -> Result<LevelPtr> {
    return std::unexpected(ErrLevelTooLarge.New("no"));
  });
  auto next = walk.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Has(ErrLevelTooLarge));
}

// The layer, per path cipher ------------------------------------------------

std::vector<std::string> TestKeys() {
  // The set removes repeats and keeps byte order. std::string compares its characters as unsigned,
  // so non-ASCII names sort after ASCII ones.
  std::set<std::string> keys;
  const std::vector<std::string> names = {"a",    "a-c",     "a0",     "A",   "B",
                                          "b",    "Zeta",    "zeta",   "0",   "09",
                                          "9",    "-dash",   "~tilde", "x~y", "x-y",
                                          "x_y",  "x.y",     "e",      "é",   "éa",
                                          "日本", "Ünïcode", "naïve",  "ü",   "photo-notes.txt"};
  for (const auto& n : names) keys.insert(n);
  // Folders named like objects of the same level.
  for (size_t i = 0; i < names.size(); i++)
    keys.insert(names[i] + "/" + names[(i * 7) % names.size()]);
  // Special shapes: "a//double" has an empty folder name in its path, and "photos/" and
  // "photos/2024/" are keys that are also the paths of folders with content.
  for (const char* k : {"a/b/c", "a/b-", "a-c/d", "a//double", "photos/a.jpg", "photos/",
                        "photos/2024/", "photos/zz.png"}) {
    keys.insert(k);
  }
  // "IMG" and "img" sort on different sides of the lower-case split, and the two folders differ
  // only in their last digit, so the prefix "photos/20" ends inside both names.
  for (int i = 0; i < 40; i++) {
    keys.insert(fmt::format("photos/2024/img{:03}.jpg", i));
    keys.insert(fmt::format("photos/2025/IMG-{:03}.jpg", i));
  }
  // One level of some 1,700 entries.
  const char* stems[] = {"k", "K", "k-", "k~", "kä"};
  for (int i = 0; i < 1600; i++) keys.insert(fmt::format("big/{}{:04}", stems[i % 5], i));
  // Twenty folders of five keys lie among the 1600 plain names. The subtree therefore has 1700
  // keys, while with a delimiter it has 1620 entries.
  for (int i = 0; i < 20; i++) {
    for (int j = 0; j < 5; j++) keys.insert(fmt::format("big/sub{:02}/f{}", i, j));
  }
  // A deep tree: 85 levels.
  for (int i = 0; i < 4; i++) {
    // Folders: 1 + 4 + 16 + 64 = 85. Keys: 16 named "file" and 64 named "leaf", 80 together.
    for (int j = 0; j < 4; j++) {
      keys.insert(fmt::format("deep/{}/{}/file", i, j));
      for (int k = 0; k < 4; k++) keys.insert(fmt::format("deep/{}/{}/{}/leaf", i, j, k));
    }
  }
  // The set's order is carried over, so the result can go to Model as it is.
  return {keys.begin(), keys.end()};
}

// Puts every key (its own name as the body) with 16 threads.
void PutAll(s3::ObjectLayer& layer, const std::string& bucket,
            const std::vector<std::string>& keys) {
  // Workers take their index from this counter; each increment hands one key to exactly one
  // thread.
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  {
    // The inner scope ends the vector, and the destructor of a jthread joins. All puts are
    // finished before the failure count is read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 16; t++) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < keys.size(); i = next++) {
          StringBody body(keys[i]);
          auto r = layer.PutObject(Bg(), bucket, keys[i], body, {{"content-type", "text/plain"}});
          if (!r) {
            // Recorded without leaving the loop, so one failed key does not keep the thread from
            // trying the rest.
            ADD_FAILURE() << keys[i] << ": " << r.error().Text();
            failed++;
          }
        }
      });
    }
  }
  // This ends PutAll and not its caller; the failure is still recorded for the test or the suite.
  ASSERT_EQ(failed.load(), 0);
}

// Runs every test once per path cipher. The networks and keys are static and read-only after
// set-up, so the tests can share them.
class Ordered : public ::testing::TestWithParam<CipherSuite> {
 protected:
  static void SetUpTestSuite() {
    keys_ = TestKeys();
    // A fatal failure leaves the loop early and the later ciphers get no entry in the map, which
    // is why SetUp looks its entry up first.
    for (CipherSuite c : {EncNull, EncAESGCM, EncSecretBox}) {
      auto& g = nets_[c];
      g.Start([&] { return GatewayNet::Start(6, kSegmentSize, {}, c); });
      ASSERT_TRUE(g.Ready());
      ASSERT_TRUE(g->layer->MakeBucketWithLocation(Bg(), "keys", ""));
      PutAll(*g->layer, "keys", keys_);
    }
  }
  static void TearDownTestSuite() {
    nets_.clear();
    keys_.clear();
  }
  void SetUp() override {
    // find() does not insert. Indexing with [] would create an unstarted network here and hide the
    // failed set-up.
    auto g = nets_.find(GetParam());
    ASSERT_NE(g, nets_.end()) << "suite set-up failed before this cipher's network";
    ASSERT_TRUE(g->second.Ready());
  }
  GatewayNet& G() { return *nets_.at(GetParam()); }
  s3::ObjectLayer& L() { return *G().layer; }
  const std::vector<std::string>& Keys() { return keys_; }

  // Under the unencrypted path cipher the satellite does not list a key
  // that names the listed folder itself ("photos/" under the prefix
  // "photos/").
  std::string Unlisted(const std::string& prefix) {
    // The empty result for the other ciphers makes Model leave out nothing. For the unencrypted
    // one the prefix "photos/" returns "photos/", and the model then drops exactly that key.
    if (GetParam() != EncNull || prefix.empty() || !prefix.ends_with('/')) return "";
    return prefix;
  }

  // Pages through a listing (at most maxPages pages), comparing each page
  // with the model's answer from the same cursor.
  void Check(const std::string& bucket, const std::vector<std::string>& sorted,
             const std::string& prefix, bool delimited, const std::string& cursor, int max, bool v2,
             int maxPages) {
    const std::string delimiter = delimited ? "/" : "";
    // Two cursors run side by side: "at" drives the model and v1 requests, the token drives v2
    // requests. On the first page the token is empty and v2 gets the cursor as start_after
    // instead.
    std::string at = cursor;
    std::string token;
    for (int page = 0; page < maxPages; page++) {
      SCOPED_TRACE(fmt::format("{} prefix \"{}\" delimiter \"{}\" cursor \"{}\" max {} page {}",
                               v2 ? "v2" : "v1", prefix, delimiter, at, max, page));
      ModelPage want = Model(sorted, prefix, delimited, at, max, Unlisted(prefix));
      std::vector<s3::ObjectInfo> objects;
      std::vector<std::string> prefixes;
      bool truncated = false;
      std::string next;
      if (v2) {
        // start_after is sent with the first page alone, so later pages depend entirely on the
        // token.
        auto r = L().ListObjectsV2(Bg(), bucket, prefix, token, delimiter, max, false,
                                   page == 0 ? cursor : "");
        ASSERT_OK(r);
        EXPECT_EQ(r->continuation_token, token);
        objects = std::move(r->objects);
        prefixes = std::move(r->prefixes);
        truncated = r->is_truncated;
        next = r->next_continuation_token;
      } else {
        auto r = L().ListObjects(Bg(), bucket, prefix, at, delimiter, max);
        ASSERT_OK(r);
        objects = std::move(r->objects);
        prefixes = std::move(r->prefixes);
        truncated = r->is_truncated;
        next = r->next_marker;
      }
      std::vector<std::string> names;
      for (const auto& o : objects) {
        names.push_back(o.name);
        EXPECT_EQ(o.size, static_cast<int64_t>(o.name.size())) << o.name;
        EXPECT_EQ(o.content_type, "text/plain");
        EXPECT_EQ(o.bucket, bucket);
      }
      // Fatal, since the following page starts from this one's end and a wrong page would only
      // cause more failures behind it.
      ASSERT_EQ(names, want.objects);
      ASSERT_EQ(prefixes, want.prefixes);
      ASSERT_EQ(truncated, want.truncated);
      // The last page must carry no cursor. Pages beyond maxPages are simply not fetched, so a
      // large listing with small pages is checked at its beginning only.
      if (!truncated) {
        EXPECT_TRUE(next.empty());
        return;
      }
      // The next cursor is the page's last entry, a plain key.
      ASSERT_EQ(next, want.entries.back());
      at = next;
      token = next;
    }
  }

  // Keyed by cipher. An entry exists as soon as its start was attempted, so its presence does not
  // yet mean that the network is ready.
  static inline std::map<CipherSuite, testsupport::SuiteScoped<GatewayNet>> nets_;
  static inline std::vector<std::string> keys_;
};

TEST_P(Ordered, EveryPageIsTheSortedListsAnswer) {
  const auto& keys = Keys();
  const std::vector<std::string> prefixes = {
      "",    "a",    "a/",     "a-",       "A",        "photos/",    "photos/20", "photos/2024/",
      "pho", "big/", "big/k1", "big/K",    "big/sub0", "big/sub05/", "deep/",     "deep/1/2",
      "é",   "日",   "x",      "nothing/", "zzz"};
  for (const auto& prefix : prefixes) {
    for (bool delimited : {false, true}) {
      // 1 << 30 is far above the number of keys, so this is the complete answer, used here to pick
      // cursors that lie within it.
      ModelPage all = Model(keys, prefix, delimited, "", 1 << 30, Unlisted(prefix));
      // Cursors: none, a key, a key's entry plus a byte, a key cut short,
      // one before and one after everything.
      std::vector<std::string> cursors = {"", "!", "\xf4\x8f\xbf\xbf"};
      if (!all.entries.empty()) {
        const std::string& mid = all.entries[all.entries.size() / 2];
        cursors.push_back(mid);
        // Lies just behind the entry. When the entry is a folder such as "a/", the cursor "a/0"
        // falls inside it, and a delimited listing must then skip the whole folder.
        cursors.push_back(mid + "0");
        // Names of one byte are left out, because cutting them would give the empty cursor that is
        // already in the list.
        if (mid.size() > 1) cursors.push_back(mid.substr(0, mid.size() - 1));
      }
      for (const auto& cursor : cursors) {
        for (bool v2 : {false, true}) {
          // Pages of 1000 run to the end within the ten allowed. With 7 and 1 the limits are 12
          // and 6 pages, so at most 84 and 6 entries are compared per query.
          Check("keys", keys, prefix, delimited, cursor, 1000, v2, 10);
          Check("keys", keys, prefix, delimited, cursor, 7, v2, 12);
          Check("keys", keys, prefix, delimited, cursor, 1, v2, 6);
        }
      }
    }
  }
}

// Complements the page checks, which stop early for small pages: here the subtree "big/" is
// followed to its end.
TEST_P(Ordered, AWholeListingInSmallPagesVisitsEveryKeyOnceInOrder) {
  for (int max : {7, 1}) {
    for (bool v2 : {false, true}) {
      std::vector<std::string> seen;
      // One variable serves both versions, as marker or as token, and is overwritten by each
      // page's next cursor.
      std::string cursor;
      for (;;) {
        bool truncated = false;
        if (v2) {
          auto r = L().ListObjectsV2(Bg(), "keys", "big/", cursor, "", max, false, "");
          ASSERT_OK(r);
          for (const auto& o : r->objects) seen.push_back(o.name);
          truncated = r->is_truncated;
          cursor = r->next_continuation_token;
        } else {
          auto r = L().ListObjects(Bg(), "keys", "big/", cursor, "", max);
          ASSERT_OK(r);
          for (const auto& o : r->objects) seen.push_back(o.name);
          truncated = r->is_truncated;
          cursor = r->next_marker;
        }
        if (!truncated) break;
        // The subtree is only a part of the bucket, so reaching the number of all keys means that
        // keys are being repeated.
        ASSERT_LT(seen.size(), Keys().size()) << "the listing does not end";
      }
      // Compared without sorting, so a missing, repeated or misplaced key is found.
      EXPECT_EQ(seen, Model(Keys(), "big/", false, "", 1 << 30).objects) << max << " " << v2;
    }
  }
}

TEST_P(Ordered, UnencryptedPagesCostOneLibraryPageEach) {
  if (GetParam() != EncNull) GTEST_SKIP() << "the library's order is the listing's there only";
  auto& listed = monitor::Package("lib/uplink").FuncNamed("ListObjects");
  for (bool delimited : {false, true}) {
    // The counter also holds the calls of earlier listings, so only its growth during this loop is
    // used.
    const int64_t before = listed.Stats().calls;
    int pages = 0;
    std::string token;
    for (;;) {
      auto r =
          L().ListObjectsV2(Bg(), "keys", "big/", token, delimited ? "/" : "", 1000, false, "");
      ASSERT_OK(r);
      pages++;
      if (!r->is_truncated) break;
      token = r->next_continuation_token;
    }
    // One call for each page: no look-ahead request and no reading of a complete level, with or
    // without the delimiter.
    EXPECT_EQ(listed.Stats().calls - before, pages) << delimited;
  }
}

TEST_P(Ordered, MaxKeysZeroAnswersAnEmptyPageThatIsNotTruncated) {
  // Keys do exist, yet is_truncated must be false; a client that follows truncated pages could
  // never advance with empty ones.
  auto v1 = L().ListObjects(Bg(), "keys", "", "", "", 0);
  ASSERT_OK(v1);
  EXPECT_TRUE(v1->objects.empty() && v1->prefixes.empty());
  EXPECT_FALSE(v1->is_truncated);
  auto v2 = L().ListObjectsV2(Bg(), "keys", "", "", "/", 0, false, "");
  ASSERT_OK(v2);
  EXPECT_TRUE(v2->objects.empty() && v2->prefixes.empty());
  EXPECT_FALSE(v2->is_truncated);
  // The bucket is still looked up when no keys are asked for, so a missing one is reported and not
  // answered with an empty page.
  auto missing = L().ListObjects(Bg(), "no-such-bucket", "", "", "", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(s3::kBucketNotFound));
}

TEST_P(Ordered, AKeyAndAFolderOfTheSameName) {
  auto r = L().ListObjectsV2(Bg(), "keys", "a", "", "/", 1000, false, "");
  ASSERT_OK(r);
  std::vector<std::string> names;
  for (const auto& o : r->objects) names.push_back(o.name);
  // The delimiter applies behind the prefix "a", so the key "a" is an object while everything
  // under "a/" folds into one prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-c", "a0"}));
  EXPECT_EQ(r->prefixes, (std::vector<std::string>{"a-c/", "a/", "a0/"}));
  // One page each: "a", then "a-c", then the folder "a-c/", then "a/".
  std::vector<std::string> order;
  std::string token;
  // The query has six entries in all, three objects and three prefixes, so each of these four
  // pages must say that more follows.
  for (int i = 0; i < 4; i++) {
    auto p = L().ListObjectsV2(Bg(), "keys", "a", token, "/", 1, false, "");
    ASSERT_OK(p);
    ASSERT_TRUE(p->is_truncated);
    order.push_back(p->next_continuation_token);
    token = p->next_continuation_token;
  }
  // The objects and prefixes interleave by bytes: "-" sorts below "/", so both "a-c" and "a-c/"
  // come before "a/".
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-c", "a-c/", "a/"}));
}

INSTANTIATE_TEST_SUITE_P(PathCiphers, Ordered, ::testing::Values(EncNull, EncAESGCM, EncSecretBox),
                         [](const auto& info) {
                           // The text becomes part of the test name, where gtest allows letters,
                           // digits and underscores only.
                           switch (info.param) {
                             case EncNull:
                               return std::string("Unencrypted");
                             case EncAESGCM:
                               return std::string("AESGCM");
                             default:
                               return std::string("SecretBox");
                           }
                         });

// The cache of sorted levels ---------------------------------------------------

class Levels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_.Start([&] { return GatewayNet::Start(); });
    ASSERT_TRUE(g_.Ready());
  }
  static void TearDownTestSuite() { g_.Stop(); }
  void SetUp() override { ASSERT_TRUE(g_.Ready()); }
  s3::ObjectLayer& L() { return *g_->layer; }
  // The cache of the suite's gateway, shared by the tests, so its counters are not at zero when a
  // test begins.
  const ListingLevels& Cache() { return g_->gateway->listingLevels(); }
  void Put(const std::string& bucket, const std::string& key) {
    StringBody body(key);
    auto r = L().PutObject(Bg(), bucket, key, body, {{"content-type", "text/plain"}});
    ASSERT_OK(r);
  }
  static inline testsupport::SuiteScoped<GatewayNet> g_;
};

TEST_F(Levels, ARecursiveListingInPagesOfOneKeyReadsEachLevelOnce) {
  struct Case {
    const char* tree;
    std::vector<std::string> keys;
    int64_t reads;
  };
  std::vector<Case> cases;
  // 80 keys in 85 folders: one subtree.
  Case deep{"deep/", {}, 1};
  // Reuses the deep tree from the common key set, so its shape stays defined in one place.
  for (const auto& k : TestKeys()) {
    if (k.starts_with("deep/")) deep.keys.push_back(k);
  }
  cases.push_back(deep);
  // 1,200 keys: the subtree of wide/ does not fit in one library page, so
  // its level is read, then the subtree of each of its 4 folders.
  Case wide{"wide/", {}, 1 + 1 + 4};
  // 4 x 3 x 100 = 1200 keys, 300 below each of the four top folders, so each of those subtrees is
  // read in one go.
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 3; j++) {
      for (int k = 0; k < 100; k++) wide.keys.push_back(fmt::format("wide/{}/{}/{:03}", i, j, k));
    }
  }
  cases.push_back(wide);
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "trees", ""));
  for (auto& c : cases) {
    SCOPED_TRACE(c.tree);
    PutAll(L(), "trees", c.keys);
    // Both the stored keys and the listing must be in byte order for the comparison below.
    std::sort(c.keys.begin(), c.keys.end());
    // Taken after the puts, so the difference covers the listing alone.
    const auto before = Cache().stats();
    std::vector<std::string> seen;
    std::string token;
    for (;;) {
      auto r = L().ListObjectsV2(Bg(), "trees", c.tree, token, "", 1, false, "");
      ASSERT_OK(r);
      for (const auto& o : r->objects) seen.push_back(o.name);
      if (!r->is_truncated) break;
      token = r->next_continuation_token;
    }
    EXPECT_EQ(seen, c.keys);
    const auto after = Cache().stats();
    EXPECT_EQ(after.Reads - before.Reads, c.reads);
    // At least one hit fewer than there are keys: 80 pages of one key need 79 or more hits, as
    // every page after the first must find its level in the cache.
    EXPECT_GT(after.Hits - before.Hits, static_cast<int64_t>(c.keys.size()) - 2);
  }
}

TEST_F(Levels, EveryWriteEndsTheLevelsOnItsPath) {
  // One kind of write together with the keys that it adds or removes, so the expected set can be
  // updated without asking the layer.
  struct Case {
    const char* name;
    std::function<void(s3::ObjectLayer&)> write;
    std::vector<std::string> added, removed;
  };
  // The rows share one bucket and run in order, and the key set is carried along, so each row
  // starts from the state that the one before left.
  const Case cases[] = {
      {"put",
       [](s3::ObjectLayer& l) {
         StringBody body("x");
         ASSERT_OK(l.PutObject(Bg(), "writes", "w/k10x", body, {}));
       },
       {"w/k10x"},
       {}},
      {"put in a new folder",
       [](s3::ObjectLayer& l) {
         StringBody body("x");
         ASSERT_OK(l.PutObject(Bg(), "writes", "w/k11/new", body, {}));
       },
       {"w/k11/new"},
       {}},
      {"delete",
       [](s3::ObjectLayer& l) { ASSERT_OK(l.DeleteObject(Bg(), "writes", "w/k12")); },
       {},
       {"w/k12"}},
      {"copy",
       [](s3::ObjectLayer& l) {
         auto src = l.GetObjectInfo(Bg(), "writes", "w/k00");
         ASSERT_OK(src);
         ASSERT_OK(l.CopyObject(Bg(), "writes", "w/k00", "writes", "w/k13x", *src));
       },
       {"w/k13x"},
       {}},
      {"multipart upload",
       [](s3::ObjectLayer& l) {
         auto id = l.NewMultipartUpload(Bg(), "writes", "w/k14x", {});
         ASSERT_OK(id);
         StringBody part("part");
         ASSERT_OK(l.PutObjectPart(Bg(), "writes", "w/k14x", *id, 1, part));
         ASSERT_OK(l.CompleteMultipartUpload(Bg(), "writes", "w/k14x", *id, {{1, ""}}));
       },
       {"w/k14x"},
       {}},
  };
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "writes", ""));
  std::set<std::string> keys;
  // The first page of five ends at "w/k04". The writes above touch names from "w/k10x" on, so
  // their effect lies on pages that are still to come.
  for (int i = 0; i < 20; i++) keys.insert(fmt::format("w/k{:02}", i));
  PutAll(L(), "writes", {keys.begin(), keys.end()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first page reads and keeps the level "w/".
    auto first = L().ListObjectsV2(Bg(), "writes", "w/", "", "", 5, false, "");
    ASSERT_OK(first);
    // Without further pages there would be nothing left to list after the write, and the check
    // would prove nothing.
    ASSERT_TRUE(first->is_truncated);
    c.write(L());
    for (const auto& k : c.added) keys.insert(k);
    for (const auto& k : c.removed) keys.erase(k);
    // The pages after it see the write.
    std::vector<std::string> seen;
    // Continues from the token that was issued before the write; the old token must work on the
    // newly read level.
    std::string token = first->next_continuation_token;
    for (;;) {
      auto r = L().ListObjectsV2(Bg(), "writes", "w/", token, "", 5, false, "");
      ASSERT_OK(r);
      for (const auto& o : r->objects) seen.push_back(o.name);
      if (!r->is_truncated) break;
      token = r->next_continuation_token;
    }
    const std::vector<std::string> sorted(keys.begin(), keys.end());
    // The model starts from the same token with the updated set, so a stale level shows as a
    // missing new key or a key that should be gone.
    EXPECT_EQ(seen, Model(sorted, "w/", false, first->next_continuation_token, 1 << 30).entries);
  }
}

TEST_F(Levels, ListingsWhileKeysComeAndGoGiveEveryStayingKeyOnceInOrder) {
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "busy", ""));
  std::vector<std::string> staying;
  for (int i = 0; i < 40; i++)
    staying.push_back(fmt::format("s/{:02}/k", i % 8) + std::to_string(i));
  PutAll(L(), "busy", staying);
  // Needed because the numbers are not padded: in byte order "s/00/k16" comes before "s/00/k8".
  std::sort(staying.begin(), staying.end());
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  // Writers: keys that come and go between the staying ones, in their
  // folders and in new ones.
  for (int w = 0; w < 2; w++) {
    // The index w is captured by value, since the loop variable changes while the thread runs; the
    // rest is shared by reference.
    threads.emplace_back([&, w] {
      for (int i = 0; !done; i++) {
        // Folders run from 00 to 09 but the staying keys fill 00 to 07, so 08 and 09 appear and
        // vanish with these keys. The writer's number in the name keeps the two threads from
        // deleting each other's objects.
        const std::string key = fmt::format("s/{:02}/t{}-{}", i % 10, w, i % 5);
        StringBody body("t");
        if (!L().PutObject(Bg(), "busy", key, body, {})) ADD_FAILURE() << "put " << key;
        if (!L().DeleteObject(Bg(), "busy", key)) ADD_FAILURE() << "delete " << key;
      }
    });
  }
  std::vector<std::jthread> listers;
  for (int r = 0; r < 4; r++) {
    listers.emplace_back([&, r] {
      for (int round = 0; round < 5; round++) {
        std::vector<std::string> seen;
        std::string token;
        for (;;) {
          // Two listers use pages of 3 and two use pages of 7, so pages end at different places in
          // the same levels.
          auto p = L().ListObjectsV2(Bg(), "busy", "s/", token, "", r % 2 ? 3 : 7, false, "");
          if (!p) {
            ADD_FAILURE() << p.error().Text();
            return;
          }
          for (const auto& o : p->objects) seen.push_back(o.name);
          if (!p->is_truncated) break;
          token = p->next_continuation_token;
        }
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // In a sorted sequence equal keys are neighbours, so finding no equal pair means that no
        // key was given twice.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        // The keys that come and go may be seen or not, so they are removed before the comparison.
        // They are the ones with "/t" in the name; staying names have "/k" there.
        std::vector<std::string> kept;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(kept),
                     [](const std::string& k) { return k.find("/t") == std::string::npos; });
        EXPECT_EQ(kept, staying);
      }
    });
  }
  // Joins the listers while the writers still run. Setting done first would let the listings
  // finish in a quiet bucket; the writers are joined afterwards, when their vector is destroyed.
  listers.clear();  // joined
  done = true;
}

TEST_F(Levels, ALevelBeyondTheLimitFailsNamingIt) {
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "limit", ""));
  std::vector<std::string> keys;
  for (int i = 0; i < 30; i++) keys.push_back(fmt::format("f/{:02}", i));
  keys.push_back("f/sub/x");
  PutAll(L(), "limit", keys);
  // The level cache works on an opened bucket, so the test opens one and calls the cache directly,
  // without the layer.
  auto b = g_->gateway->openBucket(Bg(), "limit");
  ASSERT_OK(b);
  // 31 entries: 30 objects and the folder "sub/".
  ListingLevels small(ListingLevels::Limits{.MaxEntries = 30});
  // One entry over the limit must fail as a whole; a shortened level would make keys disappear
  // from listings unnoticed.
  auto over = small.Level(Bg(), *b, "f/", true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Has(ErrLevelTooLarge));
  EXPECT_NE(over.error().Text().find("more than 30 entries"), std::string::npos)
      << over.error().Text();
  // Exactly as many entries as the limit are still allowed.
  ListingLevels enough(ListingLevels::Limits{.MaxEntries = 31});
  auto level = enough.Level(Bg(), *b, "f/", true);
  ASSERT_OK(level);
  ASSERT_EQ((*level)->Entries.size(), 31u);
  // Names are relative to "f/", and letters sort behind digits, so the folder comes last, after
  // "00" to "29".
  EXPECT_EQ((*level)->Entries.back().Name, "sub/");
  EXPECT_TRUE((*level)->Entries.back().IsPrefix);
}

TEST_F(Levels, TheCachesOwnLimits) {
  ASSERT_TRUE(L().MakeBucketWithLocation(Bg(), "limits", ""));
  PutAll(L(), "limits", {"x/1", "x/2", "y/1"});
  auto b = g_->gateway->openBucket(Bg(), "limits");
  ASSERT_OK(b);
  struct Case {
    const char* name;
    ListingLevels::Limits limits;
    int64_t reads, hits;  // of three reads of "x/" as the cache has it
  };
  // A maximum age below zero is exceeded by any entry, even one that was stored in the same
  // instant. One byte is too little for a level, so nothing stays and each of the three calls
  // reads.
  const Case cases[] = {
      {"kept", {}, 1, 2},
      {"too old at once", {.MaxAge = std::chrono::seconds(0) - std::chrono::nanoseconds(1)}, 3, 0},
      {"no room", {.MaxBytes = 1}, 3, 0},
  };
  // A new cache for each row starts its counters at zero, so they are compared directly.
  for (const auto& c : cases) {
    ListingLevels levels(c.limits);
    for (int i = 0; i < 3; i++) ASSERT_OK(levels.Level(Bg(), *b, "x/", false));
    EXPECT_EQ(levels.stats().Reads, c.reads) << c.name;
    EXPECT_EQ(levels.stats().Hits, c.hits) << c.name;
    // Holds after the reads in every row, also where a level was larger than the room for it.
    EXPECT_LE(levels.keptBytes(), c.limits.MaxBytes) << c.name;
  }
  // A fresh read reads; an end drops the level, and only the levels on the
  // key's path.
  ListingLevels levels;
  ASSERT_OK(levels.Level(Bg(), *b, "x/", false));
  ASSERT_OK(levels.Level(Bg(), *b, "y/", false));
  // The last argument asks for a fresh read, so the kept "x/" is not used: two first reads and
  // this one make three, with no hit.
  ASSERT_OK(levels.Level(Bg(), *b, "x/", true));
  EXPECT_EQ(levels.stats().Reads, 3);
  // The key "x/3" was never stored. Ending works on the path alone and drops the level "x/" that
  // would contain it, leaving "y/" in place.
  levels.EndKey("limits", "x/3");
  ASSERT_OK(levels.Level(Bg(), *b, "x/", false));
  ASSERT_OK(levels.Level(Bg(), *b, "y/", false));
  // "x/" had to be read again, which is the fourth read, and "y/" was still there, which is the
  // first hit.
  EXPECT_EQ(levels.stats().Reads, 4);
  EXPECT_EQ(levels.stats().Hits, 1);
  // Both kept levels belong to this bucket, so ending it must bring the byte count back to exactly
  // zero.
  levels.EndBucket("limits");
  EXPECT_EQ(levels.keptBytes(), 0u);
}

}  // namespace
}  // namespace nyrda::s3gwtest
