/*
 * Tests both copies for complete copying, for stopping when the context ends, and for what has
 * reached the writer by then. A source that cancels the context after a set number of small reads
 * makes the stopping point exact, and a writer that records the size of each write shows how reads
 * were gathered.
 */
#include "internal/sync2/copy.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::sync2 {
namespace {

// A reader that cancels a context after its n-th read.
class CancelAfter : public io::Reader {
 public:
  // The cancel function is called when the count n reaches zero. A negative n only moves further
  // away from zero, so such a reader just limits the size of reads.
  CancelAfter(io::Reader& r, int n, context::CancelFunc cancel) : r_(r), n_(n), cancel_(cancel) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    // At most 100 bytes per read, so the number of reads fixes the number of bytes.
    auto res = r_.Read(buf.first(std::min<size_t>(buf.size(), 100)));
    // Cancelling comes after the read, whose bytes are still returned; the copy notices the ended
    // context only before its next read.
    if (--n_ == 0) cancel_();
    return res;
  }

 private:
  io::Reader& r_;
  int n_;
  context::CancelFunc cancel_;
};

TEST(Copy, CopiesEverything) {
  io::BytesReader src(std::string(100000, 'x'));
  io::BytesWriter dst;
  auto n = Copy(Context::Background(), dst, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100000);
  EXPECT_EQ(dst.Data().size(), 100000u);
}

TEST(Copy, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  io::BytesReader inner(std::string(1000, 'y'));
  CancelAfter src(inner, 3, cancel);
  io::BytesWriter dst;
  auto n = Copy(ctx, dst, src);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(context::Canceled()));
  // Three reads of 100 bytes get through; the fourth is refused by the context check.
  EXPECT_EQ(dst.Data().size(), 300u);  // what was copied stays copied
}

TEST(Copy, EndedContextCopiesNothing) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Cancelled before the copy starts, so even the first read must not happen.
  cancel();
  io::BytesReader src(std::string(10, 'z'));
  io::BytesWriter dst;
  auto n = Copy(ctx, dst, src);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(context::Canceled()));
  EXPECT_TRUE(dst.Data().empty());
}

// Records the size of every write.
class SizesWriter : public io::Writer {
 public:
  Result<size_t> Write(io::ConstByteSpan p) override {
    sizes.push_back(p.size());
    total += p.size();
    // Reports the whole span as written, so each recorded size is what the copy handed over in one
    // call.
    return p.size();
  }
  std::vector<size_t> sizes;
  size_t total = 0;
};

TEST(CopyGathered, GathersSmallReadsIntoWholeWrites) {
  io::BytesReader inner(std::string(2500, 'g'));
  CancelAfter src(inner, -1, [] {});  // reads of at most 100 bytes
  SizesWriter dst;
  auto n = CopyGathered(Context::Background(), dst, src, 1000);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2500);
  // Ten reads fill each whole write; the last 500 bytes are written when the source ends.
  EXPECT_EQ(dst.sizes, (std::vector<size_t>{1000, 1000, 500}));
}

TEST(CopyGathered, WritesWhatWasReadBeforeTheContextEnded) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  io::BytesReader inner(std::string(1000, 'y'));
  CancelAfter src(inner, 3, cancel);
  SizesWriter dst;
  auto n = CopyGathered(ctx, dst, src, 1000);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(context::Canceled()));
  // The 300 bytes gathered so far go out as one short write, although the buffer of 1000 was not
  // full.
  EXPECT_EQ(dst.sizes, (std::vector<size_t>{300}));
}

TEST(CopyGathered, ASourceFailureComesAfterTheDataBeforeIt) {
  class Failing : public io::Reader {
   public:
    Result<size_t> Read(io::ByteSpan p) override {
      // The first two reads give 10 bytes each and the third fails, so 20 bytes precede the error.
      if (reads_++ == 2) return std::unexpected(Error("disk on fire"));
      std::memset(p.data(), 'f', std::min<size_t>(p.size(), 10));
      return std::min<size_t>(p.size(), 10);
    }

   private:
    int reads_ = 0;
  } src;
  SizesWriter dst;
  auto n = CopyGathered(Context::Background(), dst, src, 1000);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "disk on fire");
  // Both small reads arrive in a single write, made before the error is returned.
  EXPECT_EQ(dst.sizes, (std::vector<size_t>{20}));
}

}  // namespace
}  // namespace nyrda::sync2
