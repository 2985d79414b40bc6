/*
 * Checks the download adapter against the in-memory store, by the bytes it delivers and by the
 * store's record of Get calls and ranges. Each case builds a fresh Fixture, so counts start at 0.
 * The cases cover lazy opening, seeking, refused positions, recovery from a store failure, and
 * calls after Close.
 */
#include "pkg/stream/download.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/stream/errors.h"
#include "pkg/stream/fake_store_test.h"
#include "testing/support/status_matchers.h"

namespace nyrda::stream {
namespace {

// No character occurs twice, so the text read shows the position it came from.
constexpr std::string_view kData = "0123456789abcdefghij";  // 20 bytes

// The store's key must equal bucket name, slash and object path, as the download joins them, and
// Size must match the stored data, since ranges are computed from it.
struct Fixture {
  std::shared_ptr<FakeStreams> store = std::make_shared<FakeStreams>();
  std::shared_ptr<FixedStream> stream;
  Fixture() {
    Object obj;
    obj.Bucket.Name = "docs";
    obj.Path = "notes.txt";
    obj.Size = static_cast<int64_t>(kData.size());
    stream = std::make_shared<FixedStream>(obj);
    store->objects["docs/notes.txt"].data = std::string(kData);
  }
  std::unique_ptr<Download> Open() { return NewDownload(Context::Background(), stream, store); }
};

// Reads to the end in pieces of at most 7 bytes. As 7 does not divide 20, a read shorter than the
// buffer is covered too. An error other than Eof fails the test but still gives back what was
// read.
std::string ReadRest(Download& d) {
  std::string out;
  std::string buf(7, '\0');
  for (;;) {
    auto n = d.Read(io::AsWritableBytes(buf));
    if (!n) {
      EXPECT_TRUE(io::IsEof(n.error())) << n.error().Text();
      return out;
    }
    out.append(buf, 0, *n);
  }
}

// Creating the download must not reach the store; the first read opens one range over all 20
// bytes, and the later reads share it.
TEST(Download, NothingIsOpenedBeforeTheFirstRead) {
  Fixture f;
  auto d = f.Open();
  EXPECT_EQ(f.store->gets, 0);
  EXPECT_EQ(ReadRest(*d), kData);
  EXPECT_EQ(f.store->gets, 1);
  ASSERT_EQ(f.store->ranges.size(), 1u);
  EXPECT_EQ(f.store->ranges[0].offset, 0);
  EXPECT_EQ(f.store->ranges[0].length, 20);
  EXPECT_TRUE(d->Close());
}

// Each positioning opens the object again, from the new position to its
// end.
TEST(Download, Seek) {
  struct Row {
    int64_t offset;
    int whence;
    int64_t first;  // a read of 2 bytes first (-1: none)
    int64_t position;
    std::string rest;
  };
  // The rows relative to the current position read 2 bytes first, so 3 leads to 5 and -2 back to
  // 0. From the end, -4 gives 20 - 4 = 16.
  const Row rows[] = {
      {5, SeekStart, -1, 5, "56789abcdefghij"},
      {0, SeekStart, -1, 0, std::string(kData)},
      {20, SeekStart, -1, 20, ""},  // the end: a range of length 0
      {3, SeekCurrent, 2, 5, "56789abcdefghij"},
      {-2, SeekCurrent, 2, 0, std::string(kData)},
      {-4, SeekEnd, -1, 16, "ghij"},
      {0, SeekEnd, -1, 20, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.offset << " from " << row.whence);
    Fixture f;
    auto d = f.Open();
    if (row.first >= 0) {
      std::string two(2, '\0');
      ASSERT_TRUE(d->Read(io::AsWritableBytes(two)));
    }
    auto pos = d->Seek(row.offset, row.whence);
    ASSERT_OK(pos);
    EXPECT_EQ(*pos, row.position);
    ASSERT_FALSE(f.store->ranges.empty());
    // The last range is the one the seek opened; rows with a first read have an earlier one from
    // offset 0.
    EXPECT_EQ(f.store->ranges.back().offset, row.position);
    EXPECT_EQ(f.store->ranges.back().length, 20 - row.position);
    EXPECT_EQ(ReadRest(*d), row.rest);
  }
}

TEST(Download, RefusedPositionsLeaveTheDownloadWhereItWas) {
  struct Row {
    int64_t offset;
    int whence;
    const char* text;
  };
  // The download stands at 3 when these are tried: -5 from there is -2, 1 from the end is 21, and
  // INT64_MAX from the end overflows.
  const Row rows[] = {
      {-1, SeekStart, "stream error: negative position"},
      {-5, SeekCurrent, "stream error: negative position"},
      {21, SeekStart, "stream error: position 21 beyond the end of the object (20 bytes)"},
      {1, SeekEnd, "stream error: position 21 beyond the end of the object (20 bytes)"},
      {INT64_MAX, SeekEnd, "stream error: position out of range"},
      {0, 3, "stream error: invalid whence 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Fixture f;
    auto d = f.Open();
    std::string three(3, '\0');
    ASSERT_TRUE(d->Read(io::AsWritableBytes(three)));
    // The first read has already opened the object once; an unchanged count shows that the refusal
    // came before the store was asked.
    const int gets = f.store->gets;
    auto pos = d->Seek(row.offset, row.whence);
    ASSERT_FALSE(pos);
    EXPECT_EQ(pos.error().Text(), row.text);
    EXPECT_EQ(f.store->gets, gets);
    // The range opened by the first read is still in use and continues at byte 3.
    EXPECT_EQ(ReadRest(*d), kData.substr(3));
  }
}

// A positioning that fails at the store leaves no range open; the next read
// opens the data again at the position the download had.
TEST(Download, FailedOpeningIsReturnedAndRetried) {
  Fixture f;
  auto d = f.Open();
  std::string four(4, '\0');
  ASSERT_TRUE(d->Read(io::AsWritableBytes(four)));
  f.store->getError = errs::Error("satellite unreachable");
  auto pos = d->Seek(10, SeekStart);
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().Text(), "satellite unreachable");
  // The failed seek has dropped the old reader, so this read has to open the object and meets the
  // same scripted error.
  auto n = d->Read(io::AsWritableBytes(four));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "satellite unreachable");
  f.store->getError.reset();
  // Byte 4, not 10: the offset moves only when an opening succeeds.
  EXPECT_EQ(ReadRest(*d), kData.substr(4));
}

TEST(Download, AfterClose) {
  Fixture f;
  auto d = f.Open();
  ASSERT_TRUE(d->Close());
  std::string buf(4, '\0');
  auto n = d->Read(io::AsWritableBytes(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrAlreadyClosed()));
  auto pos = d->Seek(0, SeekStart);
  ASSERT_FALSE(pos);
  EXPECT_TRUE(pos.error().Is(ErrAlreadyClosed()));
  auto closed = d->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrAlreadyClosed()));
  // Closing an unused download, and every call refused after that, leaves the store untouched.
  EXPECT_EQ(f.store->gets, 0);
}

}  // namespace
}  // namespace nyrda::stream
