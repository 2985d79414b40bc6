/*
 * Exercises the tee file through its public interface, with real files in a temporary directory
 * per test. The directory's entry count shows whether the buffer file still exists, which reveals
 * how many holds are left. Tests that need a blocked writer run it on its own thread, and they
 * join that thread before checking results it affects. Patterned data makes lost, repeated or
 * misplaced bytes visible in a comparison.
 */
#include "internal/sync2/tee.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace nyrda::sync2 {
namespace {

using testsupport::TempDir;

// The one entry of dir (a tee file keeps a single buffer file there).
std::filesystem::path OnlyEntry(const TempDir& dir) {
  // Returns the first entry found, or an empty path when the directory has none.
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) return e.path();
  return {};
}

io::Bytes Pattern(size_t n, int seed = 0) {
  io::Bytes b(n);
  // The seed shifts every byte, so blocks with different seeds differ at each index. For i = 9 and
  // seed 1 the sum is 280, which is stored as 24.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  return b;
}

// Two readers and the writer make three holds, so the file must survive the first two closes.
TEST(TeeFile, NameAndRemoval) {
  TempDir dir;
  auto tf = NewTeeFile(2, dir.String());
  ASSERT_TRUE(tf.has_value());
  ASSERT_EQ(dir.Count(), 1u);
  EXPECT_EQ(OnlyEntry(dir).filename().string().rfind("tee", 0), 0u);
  EXPECT_TRUE(tf->writer->Close().has_value());
  EXPECT_TRUE(tf->readers[0]->Close().has_value());
  EXPECT_EQ(dir.Count(), 1u);
  // The last party to close removes the file, reader or writer.
  EXPECT_TRUE(tf->readers[1]->Close().has_value());
  EXPECT_EQ(dir.Count(), 0u);
}

// The missing directory makes the creation of the file itself fail, and that must come back as an
// error value.
TEST(TeeFile, CreateFailureIsReturned) {
  auto tf = NewTeeFile(1, "/nonexistent-dir-for-tee-test");
  ASSERT_FALSE(tf.has_value());
}

TEST(TeeFile, EveryReaderGetsEveryByte) {
  TempDir dir;
  const int kReaders = 4;
  auto tf = NewTeeFile(kReaders, dir.String());
  ASSERT_TRUE(tf.has_value());
  io::Bytes data = Pattern(200000);
  // Each reader thread appends only to its own element, so no lock is needed.
  std::vector<io::Bytes> got(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; i++) {
      readers.emplace_back([&, i] {
        auto r = tf->readers[i];
        // The sizes 1000, 1777, 2554 and 3331 do not line up with the writer's 4096-byte pieces,
        // so reads end inside pieces and run across their borders.
        io::Bytes buf(1000 + 777 * i);
        for (;;) {
          auto n = r->Read(buf);
          if (!n) {
            EXPECT_TRUE(n.error().Is(io::Eof())) << n.error().Text();
            break;
          }
          got[i].insert(got[i].end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        }
        EXPECT_TRUE(r->Close().has_value());
      });
    }
    std::jthread writer([&] {
      // 200000 bytes make 48 full pieces and a last one of 3392.
      for (size_t off = 0; off < data.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, data.size() - off);
        auto w = tf->writer->Write(io::ConstByteSpan(data).subspan(off, n));
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(*w, n);
      }
      EXPECT_TRUE(tf->writer->Close().has_value());
    });
  }
  // The block above has ended, which joined all the threads, so the results can be read without a
  // lock.
  for (int i = 0; i < kReaders; i++) EXPECT_EQ(got[i], data) << "reader " << i;
  // Every party has already closed, so the destructors must not release a second hold.
  tf->readers.clear();
  tf->writer.reset();
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(TeeFile, WriterWaitsForTheFastestReader) {
  TempDir dir;
  auto tf = NewTeeFile(2, dir.String());
  ASSERT_TRUE(tf.has_value());
  auto path = OnlyEntry(dir);
  std::atomic<int> writes{0};
  std::jthread writer([&] {
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(tf->writer->Write(Pattern(100, i)).has_value());
      writes++;
    }
    EXPECT_TRUE(tf->writer->Close().has_value());
  });
  // The first write goes ahead; the second waits until a reader asks for more.
  while (writes.load() < 1) std::this_thread::yield();
  // Gives a second write that wrongly went ahead time to show up in the counter and in the file
  // size.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(std::filesystem::file_size(path), 100u);

  // The fast reader pulls everything; the slow one has read nothing yet.
  io::Bytes all;
  // The first read asks up to position 100 and frees the second write; the next asks up to 200 and
  // frees the third.
  io::Bytes buf(100);
  for (;;) {
    auto n = tf->readers[0]->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(io::Eof()));
      break;
    }
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  // The end of stream can reach the reader while the writer's Close is still running, so the
  // thread is joined first.
  writer.join();
  io::Bytes want;
  for (int i = 0; i < 3; i++) {
    auto p = Pattern(100, i);
    want.insert(want.end(), p.begin(), p.end());
  }
  EXPECT_EQ(all, want);
  // The slow reader later reads every byte from the start.
  auto slow = io::ReadAll(*tf->readers[1]);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(*slow, want);
}

TEST(TeeFile, WriteFailsOnceEveryReaderHasClosed) {
  TempDir dir;
  auto tf = NewTeeFile(2, dir.String());
  ASSERT_TRUE(tf.has_value());
  ASSERT_TRUE(tf->writer->Write(Pattern(10)).has_value());
  // Ten bytes are written and none asked for, so this write cannot pass. It fails alike whether
  // the readers close before it starts or while it waits.
  std::jthread writer([&] {
    auto w = tf->writer->Write(Pattern(10));  // waits for a reader, then fails
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(io::ClosedPipe()));
    // The readers have released two of the three holds, so this close removes the file.
    EXPECT_TRUE(tf->writer->CloseWithError(w.error()).has_value());
  });
  EXPECT_TRUE(tf->readers[0]->Close().has_value());
  EXPECT_TRUE(tf->readers[1]->Close().has_value());
  writer.join();
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(TeeFile, ReaderClosedTwiceCountsOnce) {
  TempDir dir;
  auto tf = NewTeeFile(2, dir.String());
  ASSERT_TRUE(tf.has_value());
  EXPECT_TRUE(tf->readers[0]->Close().has_value());
  // The holds go from 3 to 2 and stay there. If this call counted too, only the writer's would
  // remain and the second write below would fail.
  EXPECT_TRUE(tf->readers[0]->Close().has_value());
  ASSERT_TRUE(tf->writer->Write(Pattern(10)).has_value());
  std::jthread writer([&] {
    // With the second reader still open this waits instead of failing.
    EXPECT_TRUE(tf->writer->Write(Pattern(10, 1)).has_value());
    EXPECT_TRUE(tf->writer->Close().has_value());
  });
  // Reading to the end supplies the demand that frees the waiting write, so both blocks of 10
  // arrive.
  auto all = io::ReadAll(*tf->readers[1]);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 20u);
  writer.join();
  EXPECT_EQ(dir.Count(), 1u);
  EXPECT_TRUE(tf->readers[1]->Close().has_value());
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(TeeFile, WriterErrorReachesReadersAtOnce) {
  TempDir dir;
  auto tf = NewTeeFile(1, dir.String());
  ASSERT_TRUE(tf.has_value());
  ASSERT_TRUE(tf->writer->Write(Pattern(10)).has_value());
  Error boom("source failed");
  EXPECT_TRUE(tf->writer->CloseWithError(boom).has_value());
  io::Bytes buf(4);
  // Ten bytes are in the file, yet the read must give the error rather than the first four of
  // them.
  auto r = tf->readers[0]->Read(buf);  // unread data is left, the reason wins
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(boom));
  // A second close of the writer is refused and changes nothing.
  auto again = tf->writer->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(io::ClosedPipe()));
  auto w = tf->writer->Write(Pattern(1));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(io::ClosedPipe()));
}

TEST(TeeFile, EmptyStreamEndsAtOnce) {
  TempDir dir;
  auto tf = NewTeeFile(3, dir.String());
  ASSERT_TRUE(tf.has_value());
  EXPECT_TRUE(tf->writer->Close().has_value());
  // Each reader must see the end by itself, since one reader's Eof uses up nothing for the others.
  for (auto& r : tf->readers) {
    io::Bytes buf(8);
    auto n = r->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(io::Eof()));
  }
  tf->readers.clear();  // destroyed without Close: they close themselves
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(TeeFile, WaitingWriterWakesOnClose) {
  TempDir dir;
  auto tf = NewTeeFile(1, dir.String());
  ASSERT_TRUE(tf.has_value());
  ASSERT_TRUE(tf->writer->Write(Pattern(10)).has_value());
  std::atomic<bool> started{false};
  std::jthread writer([&] {
    started = true;
    // The reader stays open throughout, so the failure must come from the writer's own close and
    // not from a lack of readers.
    auto w = tf->writer->Write(Pattern(10));
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(io::ClosedPipe()));
  });
  while (!started.load()) std::this_thread::yield();
  // The close may come before the write or during its wait; the write checks for it on every pass,
  // so both orders end alike.
  EXPECT_TRUE(tf->writer->CloseWithError(Error("context canceled")).has_value());
  writer.join();
}

}  // namespace
}  // namespace nyrda::sync2
