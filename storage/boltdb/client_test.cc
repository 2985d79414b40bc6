/*
 * Runs Client against real files in a temporary directory. The shared storetest checks cover the
 * general behaviour of a store; the other tests cover what is particular to this one: file mode,
 * locking between openers, closing twice, key length, error classes, snapshots under concurrent
 * writes and the timing series. Each test opens its clients through the fixture or through
 * Client::New, and a client must be closed or destroyed before the same file can be opened again.
 */
#include "storage/boltdb/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/monitor/monitor.h"
#include "storage/storetest.h"
#include "testing/support/status_matchers.h"
#include "testing/support/temp_dir.h"

namespace nyrda::boltdb {
namespace {

namespace fs = std::filesystem;
using storage::Key;
using storage::Value;

class BoltTest : public ::testing::Test {
 protected:
  // Records a failure and returns null if the open fails, so a test that goes on to use the
  // pointer depends on success.
  std::unique_ptr<Client> Open(const std::string& name = "db") {
    auto c = Client::New((fs::path(dir_) / name).string(), "bucket");
    EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }
  // Must be declared before dir_, whose initialiser reads it.
  testsupport::TempDir tmp_{"boltdb_test_"};
  std::string dir_ = tmp_.String();
};

TEST_F(BoltTest, CreatesFileOwnerOnly) {
  auto c = Open();
  ASSERT_TRUE(c);
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir_) / "db").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(dir_) / "db"));
  EXPECT_EQ(c->Bucket(), "bucket");
  EXPECT_TRUE(c->Close());
}

TEST_F(BoltTest, Contract) {
  int n = 0;
  // A new file for each check, so that keys left by one cannot change the results of the next.
  auto fresh = [&] { return Open("db" + std::to_string(n++)); };
  {
    auto c = fresh();
    storage::storetest::CheckCrud(*c);
  }
  {
    auto c = fresh();
    storage::storetest::CheckGetAll(*c);
  }
  {
    auto c = fresh();
    storage::storetest::CheckList(*c);
  }
  {
    auto c = fresh();
    storage::storetest::CheckIterateError(*c);
  }
  for (const auto& tc : storage::storetest::IterCases()) {
    auto c = fresh();
    storage::storetest::CheckIterate(*c, tc);
  }
}

TEST_F(BoltTest, IterateErrorIsWrapped) {
  auto c = Open();
  static constexpr ErrorClass kCb{"cb"};
  auto st =
      c->Iterate({}, [](storage::Iterator&) -> Status { return std::unexpected(kCb.New("x")); });
  // The wrapped error must answer to both classes: the store's own and the one the callback
  // returned.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(Error));
  EXPECT_TRUE(st.error().Has(kCb));
}

TEST_F(BoltTest, EmptyValueReadsAsMissingButGetAllKeepsIt) {
  auto c = Open();
  // Get cannot tell an empty value from a missing key, while GetAll shows the difference through
  // has_value.
  ASSERT_TRUE(c->Put(Key("e"), Value()));
  auto g = c->Get(Key("e"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Has(storage::ErrKeyNotFound));
  auto all = c->GetAll(storage::Keys{Key("e")});
  ASSERT_TRUE(all);
  ASSERT_TRUE((*all)[0].has_value());
  EXPECT_TRUE((*all)[0]->IsZero());
}

TEST_F(BoltTest, PersistsAcrossReopen) {
  {
    auto c = Open();
    ASSERT_TRUE(c->Put(Key("k"), Value("v")));
    ASSERT_TRUE(c->PutAndCommit(Key("k2"), Value("v2")));
    // Gives up the file lock, so the second Open need not wait.
    EXPECT_TRUE(c->Close());
  }
  auto c = Open();
  auto v = c->Get(Key("k"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->String(), "v");
  EXPECT_EQ(c->Get(Key("k2"))->String(), "v2");
}

TEST_F(BoltTest, LockedFileTimesOut) {
  auto path = (fs::path(dir_) / "db").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so this descriptor shuts out New even within
  // one process. New then polls for the full time-out of one second.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto c = Client::New(path, "bucket");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Has(Error));
  EXPECT_EQ(c.error().Text(), "boltdb error: timeout");
  ::close(fd);
  // Closing fd released the lock, so the same path now opens.
  EXPECT_TRUE(Client::New(path, "bucket"));
}

TEST_F(BoltTest, SecondOpenWaitsForTheFirst) {
  auto a = Open();
  auto path = (fs::path(dir_) / "db").string();
  // Times out because a still holds the lock; the same call succeeds once a is closed.
  auto b = Client::New(path, "bucket");
  ASSERT_FALSE(b);
  ASSERT_TRUE(a->Close());
  auto c = Client::New(path, "bucket");
  EXPECT_TRUE(c);
}

TEST_F(BoltTest, SecondCloseDoesNothing) {
  auto c = Open();
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  // A call after closing must return an error instead of reaching LMDB with a null environment.
  auto g = c->Get(Key("x"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Has(Error));
}

TEST_F(BoltTest, OverlongKeys) {
  auto c = Open();
  // Longer than LMDB's usual limit of 511 bytes. Writing such a key fails, reading it reports it
  // missing and deleting it succeeds.
  std::string big(600, 'k');
  EXPECT_FALSE(c->Put(Key(big), Value("v")));
  auto g = c->Get(Key(big));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Has(storage::ErrKeyNotFound));
  EXPECT_TRUE(c->Delete(Key(big)));
  ASSERT_TRUE(c->Put(Key(std::string(100, 'k')), Value("a")));
  ASSERT_TRUE(c->Put(Key("l"), Value("b")));
  storage::IterateOptions o;
  // The seek cuts this key to the limit. The key of 100 letters sorts before the cut, so the walk
  // starts at "l".
  o.First = Key(big);
  o.Recurse = true;
  EXPECT_EQ(storage::storetest::Render(storage::storetest::Collect(*c, o)), "l=b");
}

TEST_F(BoltTest, ConcurrentPutsAndIterations) {
  auto c = Open();
  std::atomic<bool> failed{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!c->Put(Key(fmt::format("t{}/{}", t, i)), Value("x"))) failed = true;
        storage::IterateOptions o;
        o.Prefix = Key(fmt::format("t{}/", t));
        o.Recurse = true;
        size_t n = storage::storetest::Collect(*c, o).size();
        // Each thread writes under its own prefix, so its count is exact whatever the others do:
        // after round i it must see i + 1 keys, its latest included.
        if (n != static_cast<size_t>(i + 1)) failed = true;
      }
    });
  }
  // Destroying the jthreads joins them, so failed and the store are read after the last write.
  threads.clear();
  EXPECT_FALSE(failed);
  auto all = c->List(Key(), 0);
  ASSERT_TRUE(all);
  // 4 threads with 50 keys each.
  EXPECT_EQ(all->size(), 200u);
}

TEST_F(BoltTest, StoreUsableInsideIteration) {
  auto c = Open();
  ASSERT_TRUE(c->Put(Key("a"), Value("1")));
  ASSERT_TRUE(c->Put(Key("b"), Value("2")));
  storage::IterateOptions o;
  o.Recurse = true;
  std::vector<std::string> seen;
  auto st = c->Iterate(o, [&](storage::Iterator& it) -> Status {
    storage::ListItem item;
    while (it.Next(item)) {
      seen.push_back(item.Key.String());
      // Reads and writes from the same thread while the snapshot is held.
      NY_RETURN_IF_ERROR(c->Put(Key("z" + item.Key.String()), Value("x")));
      // Opens a second read transaction on the thread that already holds the walk's.
      NY_RETURN_IF_ERROR(c->Get(item.Key));
    }
    return Ok();
  });
  ASSERT_OK(st);
  // The walk sees its snapshot only.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c->Get(Key("za")));
}

TEST_F(BoltTest, BatchTimeRecorded) {
  auto& series = monitor::Package("storage/boltdb").Series("boltdb_batch_time_elapsed");
  // The series is shared by the whole process, and other tests add to it, so only the difference
  // counts.
  int64_t before = series.Stats().count;
  auto c = Open();
  ASSERT_TRUE(c->Put(Key("a"), Value("b")));
  EXPECT_FALSE(c->Put(Key(), Value("b")));  // records nothing
  EXPECT_EQ(series.Stats().count, before + 1);
  EXPECT_GE(series.Stats().recent, 0);
}

}  // namespace
}  // namespace nyrda::boltdb
