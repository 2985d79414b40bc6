/*
 * Checks the look-ahead and the counting reader over ChoppyReader sources. The tests compare the
 * answer with sizes just around the threshold, then read the wrapped source out to see that
 * looking ahead lost nothing, and also cover a failing source and the calls that are refused.
 * Answer turns a result into text so that an error shows its message in a failed comparison.
 */
#include "pkg/storage/segments/peek.h"

#include <gtest/gtest.h>

#include "pkg/storage/segments/store.h"
#include "pkg/storage/segments/test_util.h"
#include "testing/support/status_matchers.h"

namespace nyrda::segments {
namespace {

using testutil::ChoppyReader;
using testutil::RandomData;

std::string Answer(const Result<bool>& r) {
  if (!r) return r.error().Text();
  return *r ? "true" : "false";
}

TEST(PeekThresholdReader, LargerOnlyBeyondTheThreshold) {
  struct Case {
    size_t size;
    int64_t threshold;
    bool larger;
  };
  // The rows around 4096 pin the boundary. 70000 under 100000 makes the buffer grow from 32768 to
  // 65536 and then to 100001 before the source ends; -1 answers true without reading anything.
  for (auto c : std::vector<Case>{{0, 0, false},
                                  {1, 0, true},
                                  {0, 4096, false},
                                  {4095, 4096, false},
                                  {4096, 4096, false},
                                  {4097, 4096, true},
                                  {100000, 4096, true},
                                  {70000, 100000, false},
                                  {0, -1, true},
                                  {5, std::numeric_limits<int64_t>::max(), false}}) {
    std::string data = RandomData(c.size, unsigned(c.size));
    ChoppyReader src(data, 1000);
    PeekThresholdReader peek(src);
    auto larger = peek.IsLargerThan(c.threshold);
    ASSERT_OK(larger) << c.size << "/" << c.threshold;
    EXPECT_EQ(*larger, c.larger) << c.size << "/" << c.threshold;
    // Everything comes out, look-ahead first.
    auto all = testutil::ReadAll(peek);
    ASSERT_OK(all);
    EXPECT_EQ(*all, data) << c.size << "/" << c.threshold;
  }
}

TEST(PeekThresholdReader, LooksAheadNoFurtherThanOneByte) {
  std::string data = RandomData(10000);
  ChoppyReader src(data, 3000);
  PeekThresholdReader peek(src);
  ASSERT_EQ(Answer(peek.IsLargerThan(4096)), "true");
  // The look-ahead stops at 4096 + 1 bytes, although the source holds 10000.
  EXPECT_EQ(src.Position(), 4097u);
}

TEST(PeekThresholdReader, TakeBufferedGivesTheWholeSmallSegment) {
  std::string data = RandomData(300);
  ChoppyReader src(data, 7);
  PeekThresholdReader peek(src);
  ASSERT_EQ(Answer(peek.IsLargerThan(300)), "false");
  // With size and threshold both 300, want is 301, so the look-ahead has to meet the end to answer
  // false.
  EXPECT_TRUE(src.Ended());
  EXPECT_EQ(peek.TakeBuffered(), data);
}

TEST(PeekThresholdReader, SourceFailureComesBackAsItIs) {
  errs::Error boom("boom");
  ChoppyReader src("abc", 2, boom);
  PeekThresholdReader peek(src);
  // Only 3 bytes come before the failure and 11 are wanted, so the look-ahead runs into it.
  auto r = peek.IsLargerThan(10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));

  // A failure after threshold + 1 bytes is not seen by the look-ahead.
  ChoppyReader late("abcdef", 2, boom);
  PeekThresholdReader peek2(late);
  EXPECT_EQ(Answer(peek2.IsLargerThan(3)), "true");
}

TEST(PeekThresholdReader, OneLookAheadAndOnlyBeforeRead) {
  ChoppyReader src("abc", 10);
  PeekThresholdReader peek(src);
  // This checks that a result came back, not that it is true.
  ASSERT_TRUE(peek.IsLargerThan(1));
  auto again = peek.IsLargerThan(1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Has(Error));
  EXPECT_EQ(again.error().Text(), "segment error: IsLargerThan can't be called more than once");

  ChoppyReader src2("abc", 10);
  PeekThresholdReader read(src2);
  std::byte b[1];
  // A Read alone, without any look-ahead, is enough to rule out IsLargerThan.
  ASSERT_TRUE(read.Read(b));
  auto after = read.IsLargerThan(1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(),
            "segment error: IsLargerThan can't be called after Read has been called");
}

TEST(SizedReader, CountsWhatPassesThrough) {
  std::string data = RandomData(12345);
  ChoppyReader src(data, 1000);
  SizedReader sized = SizeReader(src);
  auto all = testutil::ReadAll(sized);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, data);
  EXPECT_EQ(sized.Size(), 12345);
}

}  // namespace
}  // namespace nyrda::segments
