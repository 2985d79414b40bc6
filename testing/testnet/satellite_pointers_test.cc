// The pointer store on its own file: keys of any length, byte order of the
// listing walk, and what a reopened store still holds.
#include "testing/testnet/satellite_pointers.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "storage/boltdb/client.h"
#include "testing/support/status_matchers.h"
#include "testing/support/temp_dir.h"

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "api-key";

class PointerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { store_.reset(); }
  void Reopen() {
    store_.reset();
    auto s = PointerStore::Open(dir_);
    ASSERT_OK(s);
    store_ = std::move(*s);
  }

  static ::pointerdb::Pointer Inline(const std::string& data) {
    ::pointerdb::Pointer p;
    p.set_type(::pointerdb::Pointer::INLINE);
    p.set_inline_segment(data);
    p.set_segment_size(int64_t(data.size()));
    return p;
  }
  void PutLast(const std::string& bucket, const std::string& path, const std::string& data) {
    auto key = PointerStore::Key(kKey, -1, bucket, path);
    ASSERT_OK(key);
    auto ok = store_->Put(*key, Inline(data));
    ASSERT_OK(ok);
  }
  std::vector<std::string> ListPaths(const std::string& bucket, const std::string& prefix,
                                     bool recursive) {
    ::metainfo::ListSegmentsRequest req;
    req.set_bucket(bucket);
    req.set_prefix(prefix);
    req.set_recursive(recursive);
    auto r = store_->List(kKey, req);
    EXPECT_OK(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& item : r->items()) out.push_back(item.path());
    }
    return out;
  }

  testsupport::TempDir tmp_{"pointers-test"};
  std::string dir_ = tmp_.String();
  std::unique_ptr<PointerStore> store_;
};

// Paths far beyond the 511 bytes an LMDB key holds: what a 1,024-byte S3 key
// of many folders becomes under an encrypting path cipher.
TEST_F(PointerStoreTest, LongKeysStoreLoadAndList) {
  std::string folders;
  for (int i = 0; i < 30; i++) folders += std::string(90, char('a' + i % 26)) + "/";
  const std::string deep = folders + std::string(3000, 'z');
  const std::string wide = std::string(64 * 1024, 'w');
  PutLast("photos", deep, "deep");
  PutLast("photos", wide, "wide");

  for (const auto& [path, data] :
       {std::pair{deep, std::string("deep")}, std::pair{wide, std::string("wide")}}) {
    auto p = store_->Load(*PointerStore::Key(kKey, -1, "photos", path));
    ASSERT_OK(p);
    EXPECT_EQ(p->inline_segment(), data);
  }
  EXPECT_EQ(ListPaths("photos", "", true), (std::vector<std::string>{deep, wide}));
  EXPECT_EQ(ListPaths("photos", "", false),
            (std::vector<std::string>{folders.substr(0, 91), wide}));
  // The prefix itself may be longer than any LMDB key.
  const std::string within = folders.substr(0, folders.size() - 1);
  EXPECT_EQ(ListPaths("photos", within, false), (std::vector<std::string>{std::string(3000, 'z')}));
}

// Keys compare as unsigned bytes, a shorter key before the longer ones that
// begin with it, whatever bytes the encrypted paths hold.
TEST_F(PointerStoreTest, ListingWalksKeysInByteOrder) {
  std::vector<std::string> paths = {"a",
                                    std::string("a\0", 2),
                                    std::string("a\0b", 3),
                                    "a\x7f",
                                    "a\x80",
                                    "a\xff",
                                    "a\xff\xff",
                                    "ab",
                                    "b",
                                    "\x01",
                                    "\xc3\xa9",
                                    std::string(600, '\xff')};
  for (const auto& p : paths) PutLast("bytes", p, "x");
  std::vector<std::string> want = paths;
  std::sort(want.begin(), want.end());  // char_traits<char> compares as unsigned char
  EXPECT_EQ(ListPaths("bytes", "", true), want);

  // Bounds compare the same way.
  ::metainfo::ListSegmentsRequest req;
  req.set_bucket("bytes");
  req.set_recursive(true);
  req.set_start_after("a\x7f");
  req.set_end_before("b");
  auto r = store_->List(kKey, req);
  ASSERT_OK(r);
  std::vector<std::string> got;
  for (const auto& item : r->items()) got.push_back(item.path());
  EXPECT_EQ(
      got, (std::vector<std::string>{"a\x80", "a\xff", "a\xff\xff"}));  // "ab" sorts before "a\x7f"
}

TEST_F(PointerStoreTest, ReopenedStoreKeepsPointersAndDeletes) {
  const std::string longPath = std::string(2000, 'p');
  PutLast("kept", longPath, "long");
  PutLast("kept", "empty", "");  // an empty inline pointer marshals to almost nothing
  PutLast("kept", "gone", "x");
  ASSERT_TRUE(store_->Delete(*PointerStore::Key(kKey, -1, "kept", "gone")));
  // A pointer stored again replaces the one before.
  PutLast("kept", "empty", "");
  Reopen();

  auto p = store_->Load(*PointerStore::Key(kKey, -1, "kept", longPath));
  ASSERT_OK(p);
  EXPECT_EQ(p->inline_segment(), "long");
  auto empty = store_->Load(*PointerStore::Key(kKey, -1, "kept", "empty"));
  ASSERT_OK(empty);
  EXPECT_EQ(empty->segment_size(), 0);
  auto gone = store_->Load(*PointerStore::Key(kKey, -1, "kept", "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), int(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(ListPaths("kept", "", true), (std::vector<std::string>{"empty", longPath}));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "pointers.sqlite"));
}

// Each API key sees its own pointers only, and a bucket name that would make
// keys ambiguous is refused.
TEST_F(PointerStoreTest, KeysAreSeparatedByAPIKey) {
  PutLast("shared", "mine", "x");
  ::metainfo::ListSegmentsRequest req;
  req.set_bucket("shared");
  auto other = store_->List("other-key", req);
  ASSERT_OK(other);
  EXPECT_EQ(other->items_size(), 0);
  auto bad = PointerStore::Key(kKey, -1, "a/b", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), int(grpc::StatusCode::INVALID_ARGUMENT));
}

// A data directory of an older build keeps its pointers in LMDB
// ("pointers.db"): they are copied into the new database once, at the first
// start, and read from there on.
TEST_F(PointerStoreTest, PointersOfAnOlderLMDBStoreAreTakenOver) {
  store_.reset();
  fs::remove(fs::path(dir_) / "pointers.sqlite");
  fs::remove(fs::path(dir_) / "pointers.sqlite-wal");
  fs::remove(fs::path(dir_) / "pointers.sqlite-shm");
  const std::string kept = *PointerStore::Key(kKey, -1, "old", "kept");
  const std::string segment = *PointerStore::Key(kKey, 0, "old", "kept");
  const std::string bucket = *PointerStore::Key(kKey, -1, "old", "");
  {
    auto old = boltdb::Client::New(dir_ + "/pointers.db", "pointers");
    ASSERT_OK(old);
    for (const auto& [key, data] :
         {std::pair{kept, "last"}, std::pair{segment, "first"}, std::pair{bucket, ""}}) {
      auto bytes = pb::Marshal(Inline(data));
      ASSERT_TRUE(bytes);
      ASSERT_TRUE((*old)->Put(storage::Key(key), storage::Value(*bytes)));
    }
    ASSERT_TRUE((*old)->Close());
  }
  Reopen();
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "pointers.sqlite"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "pointers.sqlite.partial"));
  auto last = store_->Load(kept);
  ASSERT_OK(last);
  EXPECT_EQ(last->inline_segment(), "last");
  auto first = store_->Load(segment);
  ASSERT_OK(first);
  EXPECT_EQ(first->inline_segment(), "first");
  EXPECT_EQ(ListPaths("old", "", true), std::vector<std::string>{"kept"});

  // Once taken over, the old file is not read again.
  PutLast("old", "new", "x");
  Reopen();
  EXPECT_EQ(ListPaths("old", "", true), (std::vector<std::string>{"kept", "new"}));
}

}  // namespace
}  // namespace nyrda::testnet
