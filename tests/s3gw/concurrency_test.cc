// Many concurrent PUTs, GETs (whole and ranged) and DELETEs of a few keys
// with multi-segment objects: every GET gives exactly one version that was
// put, or "object not found".
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

Context Bg() { return Context::Background(); }

// Version v of an object: its number in the first 8 bytes, then bytes of
// pattern v, so that any range of it tells which version it came from.
std::string Version(uint64_t v, size_t size) {
  std::string s = Data(size, static_cast<unsigned>(v));
  std::memcpy(s.data(), &v, std::min(size, sizeof v));
  return s;
}

TEST(Concurrency, ReadsSeeOneWholeVersionOrNothing) {
  auto g = GatewayNet::Start();
  ASSERT_OK(g);
  s3::ObjectLayer& layer = *(*g)->layer;
  ASSERT_TRUE(layer.MakeBucketWithLocation(Bg(), "race", ""));

  const std::vector<std::string> keys = {"k0", "k1", "k2"};
  std::mutex mu;
  std::map<std::string, std::map<uint64_t, size_t>> versions;  // key -> version -> size
  std::atomic<uint64_t> next_version{1};
  std::atomic<int> gets_found{0}, gets_missing{0}, puts{0};

  auto find = [&](const std::string& key, int64_t start, const std::string& got) {
    std::lock_guard<std::mutex> lock(mu);
    int matches = 0;
    for (const auto& [v, size] : versions[key]) {
      if (static_cast<size_t>(start) + got.size() > size) continue;
      if (Version(v, size).compare(start, got.size(), got) == 0) matches++;
    }
    return matches;
  };

  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 12; i++) {
      const std::string& key = keys[rng() % keys.size()];
      const int op = static_cast<int>(rng() % 10);
      if (op < 3) {
        const uint64_t v = next_version++;
        const size_t size = kSegmentSize + 1 + rng() % (2 * kSegmentSize);
        {
          std::lock_guard<std::mutex> lock(mu);
          versions[key][v] = size;
        }
        StringBody body(Version(v, size));
        auto r = layer.PutObject(Bg(), "race", key, body, {});
        ASSERT_OK(r);
        puts++;
      } else if (op < 4) {
        auto st = layer.DeleteObject(Bg(), "race", key);
        ASSERT_TRUE(st || st.error().Has(s3::kObjectNotFound)) << st.error().Text();
      } else {
        // As the framework does: the object's information, then a read.
        auto info = layer.GetObjectInfo(Bg(), "race", key);
        if (!info) {
          ASSERT_TRUE(info.error().Has(s3::kObjectNotFound)) << info.error().Text();
          gets_missing++;
          continue;
        }
        const bool ranged = op >= 7 && info->size > 10;
        int64_t start = 0, length = -1;
        if (ranged) {
          start = static_cast<int64_t>(rng() % static_cast<uint64_t>(info->size - 1));
          length = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(info->size - start));
        }
        io::BytesWriter w;
        auto st = layer.GetObject(Bg(), "race", key, start, length, w, "");
        if (!st) {
          // The object changed between the two calls.
          ASSERT_TRUE(st.error().Has(s3::kObjectNotFound) || st.error().Has(s3::kInvalidRange))
              << st.error().Text();
          gets_missing++;
          continue;
        }
        std::string got = io::ToString(w.Data());
        if (!ranged) {
          // A whole read is exactly one version, all of it.
          ASSERT_GE(got.size(), sizeof(uint64_t));
          uint64_t v = 0;
          std::memcpy(&v, got.data(), sizeof v);
          std::lock_guard<std::mutex> lock(mu);
          auto it = versions[key].find(v);
          ASSERT_NE(it, versions[key].end()) << key << " gave an unknown version";
          ASSERT_EQ(got.size(), it->second);
          ASSERT_TRUE(got == Version(v, it->second)) << key << " version " << v << " is mixed";
        } else {
          ASSERT_EQ(got.size(), static_cast<size_t>(length));
          ASSERT_GE(find(key, start, got), 1) << key << " range " << start << "+" << length;
        }
        gets_found++;
      }
    }
  };

  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; t++) threads.emplace_back(worker, 1000 + t);
  for (auto& t : threads) t.join();
  EXPECT_GT(puts.load(), 0);
  EXPECT_GT(gets_found.load(), 0);
}

}  // namespace
}  // namespace nyrda::s3gwtest
