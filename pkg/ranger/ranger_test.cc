/*
 * Checks rangers mostly by reading ranges to the end and comparing the bytes or the error text.
 * ReadRange does the opening, draining and closing for most tests, so an error raised late, by a
 * part opened during reading, counts the same as one from Range itself. CountingRanger shows when
 * a source is opened, which the bytes alone cannot reveal.
 */
#include "pkg/ranger/ranger.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::ranger {
namespace {

// Used as a length or offset so that a plain offset + length would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The reader is closed even when reading failed, and the read error is then reported ahead of any
// close error.
Result<std::string> ReadRange(Ranger& r, int64_t offset, int64_t length) {
  auto rc = r.Range(Context::Background(), offset, length);
  if (!rc) return std::unexpected(rc.error());
  auto all = io::ReadAll(**rc);
  Status closed = (*rc)->Close();
  if (!all) return std::unexpected(all.error());
  if (!closed) return std::unexpected(closed.error());
  return io::ToString(*all);
}

// A ranger over a text that counts how often a range was opened.
class CountingRanger : public Ranger {
 public:
  explicit CountingRanger(std::string data) : inner_(data) {}
  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    // Counted before the inner call, so a refused range counts as an opening too.
    opened++;
    return inner_.Range(ctx, offset, length);
  }
  int64_t Size() const override { return inner_.Size(); }
  int opened = 0;

 private:
  ByteRanger inner_;
};

TEST(ByteRanger, RangeChecks) {
  struct Case {
    int64_t offset, length;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  ByteRanger r(std::string_view("0123456789"));
  EXPECT_EQ(r.Size(), 10);
  // The rows sit on the edges: offset 10 with length 0 is accepted while offset 11 is not, and the
  // row with both values negative fixes that the offset is checked first.
  const Case cases[] = {
      {0, 10, "0123456789", true},
      {2, 5, "23456", true},
      {10, 0, "", true},
      {8, 3, "ranger error: buffer runoff", false},
      {11, 0, "ranger error: buffer runoff", false},
      {-1, 1, "ranger error: negative offset", false},
      {-1, -1, "ranger error: negative offset", false},
      {0, -1, "ranger error: negative length", false},
      {1, kMax, "ranger error: buffer runoff", false},
      {kMax, kMax, "ranger error: buffer runoff", false},
  };
  for (const Case& c : cases) {
    auto got = ReadRange(r, c.offset, c.length);
    if (c.ok) {
      ASSERT_OK(got) << c.offset << "," << c.length;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.offset << "," << c.length;
      EXPECT_EQ(got.error().Text(), c.want);
      // The class is tested as well as the text, since callers may match on the class alone.
      EXPECT_TRUE(got.error().Has(Error));
    }
  }
}

TEST(ByteRanger, ReaderKeepsTheBytesAlive) {
  ReadCloserPtr rc;
  {
    // The ranger goes away at the end of this block, leaving the reader as the only holder of the
    // bytes.
    auto r = NewByteRanger(std::string_view("kept alive"));
    auto opened = r->Range(Context::Background(), 5, 5);
    ASSERT_TRUE(opened);
    rc = std::move(*opened);
  }
  auto all = io::ReadAll(*rc);
  ASSERT_TRUE(all);
  EXPECT_EQ(io::ToString(*all), "alive");
}

TEST(Concat, NoneOneAndTreeShape) {
  auto empty = Concat({});
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(*ReadRange(*empty, 0, 0), "");

  auto one = NewByteRanger(std::string_view("one"));
  // Compares pointers: a single ranger comes back itself, not wrapped or copied.
  EXPECT_EQ(Concat({one}), one);

  std::vector<RangerPtr> five;
  for (auto s : {"a", "bb", "ccc", "dddd", "eeeee"}) five.push_back(NewByteRanger(s));
  // Passed as a copy, because the checks below still need the pointers in five to identify the
  // leaves.
  auto tree = Concat(five);
  auto* root = dynamic_cast<concatReader*>(tree.get());
  ASSERT_NE(root, nullptr);
  // Five halves to 2, so the left join holds "a" and "bb", and the right holds "ccc" beside a
  // further join of "dddd" and "eeeee".
  auto* left = dynamic_cast<concatReader*>(root->R1().get());
  auto* right = dynamic_cast<concatReader*>(root->R2().get());
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->R1(), five[0]);
  EXPECT_EQ(left->R2(), five[1]);
  EXPECT_EQ(right->R1(), five[2]);
  auto* rightRight = dynamic_cast<concatReader*>(right->R2().get());
  ASSERT_NE(rightRight, nullptr);
  EXPECT_EQ(rightRight->R1(), five[3]);
  EXPECT_EQ(rightRight->R2(), five[4]);
  EXPECT_EQ(tree->Size(), 15);
}

TEST(Concat, EveryRangeReadsTheJoinedBytes) {
  // The empty part puts two seams at the same offset. The joined text has 11 bytes, and the loops
  // below read all 78 ranges within it, empty ones included.
  const std::string parts[] = {"a", "", "bc", "def", "g", "hijk"};
  std::string whole;
  std::vector<RangerPtr> rangers;
  for (const auto& p : parts) {
    whole += p;
    rangers.push_back(NewByteRanger(p));
  }
  auto r = Concat(rangers);
  const int64_t size = static_cast<int64_t>(whole.size());
  ASSERT_EQ(r->Size(), size);
  for (int64_t off = 0; off <= size; off++) {
    for (int64_t len = 0; off + len <= size; len++) {
      auto got = ReadRange(*r, off, len);
      ASSERT_OK(got) << off << "," << len;
      EXPECT_EQ(*got, whole.substr(off, len)) << off << "," << len;
    }
  }
  // Bad ranges are refused by the leaves.
  EXPECT_FALSE(ReadRange(*r, -1, 2).has_value());
  // Range itself succeeds here. The root's first half holds 3 bytes, so the excess is passed to
  // the second half and refused only when reading reaches the last leaf, "hijk".
  EXPECT_FALSE(ReadRange(*r, 0, size + 1).has_value());
  // Offset 3 is exactly the root's seam, so the huge length goes to the second half and shrinks at
  // each split without overflowing.
  EXPECT_FALSE(ReadRange(*r, 3, kMax).has_value());
}

TEST(Concat, SecondPartOpensOnlyWhenReached) {
  auto a = std::make_shared<CountingRanger>("abcd");
  auto b = std::make_shared<CountingRanger>("efgh");
  auto r = Concat({a, b});

  // Wholly inside the first part.
  EXPECT_EQ(*ReadRange(*r, 1, 3), "bcd");
  // Offset 1 leaves exactly 3 bytes in the first part, so this range ends on the seam without
  // crossing it.
  EXPECT_EQ(a->opened, 1);
  EXPECT_EQ(b->opened, 0);

  // Across the seam, closed before reading: the second is never opened.
  auto rc = r->Range(Context::Background(), 2, 4);
  ASSERT_TRUE(rc);
  EXPECT_EQ(a->opened, 2);
  EXPECT_EQ(b->opened, 0);
  EXPECT_TRUE((*rc)->Close());
  EXPECT_EQ(b->opened, 0);

  // Across the seam, read: the second opens on the read that reaches it.
  rc = r->Range(Context::Background(), 2, 4);
  ASSERT_TRUE(rc);
  std::byte buf[8];
  auto n = (*rc)->Read(buf);
  ASSERT_TRUE(n);
  // The buffer has room for 8 bytes, yet the read stops at the seam with 2. Callers must not take
  // a short read for the end.
  EXPECT_EQ(io::AsString(io::ConstByteSpan(buf, *n)), "cd");
  EXPECT_EQ(b->opened, 0);
  auto all = io::ReadAll(**rc);
  ASSERT_TRUE(all);
  EXPECT_EQ(io::ToString(*all), "ef");
  // One opening serves all the reads of the second part.
  EXPECT_EQ(b->opened, 1);
  EXPECT_TRUE((*rc)->Close());
}

TEST(Subrange, Checks) {
  auto src = NewByteRanger(std::string_view("0123456789"));
  struct Case {
    int64_t offset, length;
    const char* err;  // nullptr: accepted
  };
  // An empty window at the very end, offset 10 with length 0, is valid. Offset 5 with length 6
  // fails on the length, as only 5 bytes remain.
  const Case cases[] = {
      {0, 10, nullptr},
      {10, 0, nullptr},
      {3, 4, nullptr},
      {11, 0, "ranger error: invalid offset"},
      {-1, 1, "ranger error: invalid offset"},
      {5, 6, "ranger error: invalid length"},
      {5, -1, "ranger error: invalid length"},
      {5, kMax, "ranger error: invalid length"},
  };
  for (const Case& c : cases) {
    auto got = Subrange(src, c.offset, c.length);
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << c.offset << "," << c.length;
      EXPECT_EQ((*got)->Size(), c.length);
    } else {
      ASSERT_FALSE(got.has_value()) << c.offset << "," << c.length;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Subrange, WindowRangesShiftWithoutClipping) {
  auto src = NewByteRanger(std::string_view("0123456789"));
  auto w = Subrange(src, 3, 4);
  ASSERT_TRUE(w);
  // The window starts at 3, so offset 0 reads from source offset 3, and offset 1 below reads from
  // 4.
  EXPECT_EQ(*ReadRange(**w, 0, 4), "3456");
  EXPECT_EQ(*ReadRange(**w, 1, 2), "45");
  // Not clipped to the window: the source decides.
  EXPECT_EQ(ReadRange(**w, 2, 5).value_or("?"), "56789");
  // Shifted, this is offset 5 with length 6, one byte past the source's end.
  EXPECT_FALSE(ReadRange(**w, 2, 6).has_value());
  // An offset that would overflow when shifted is refused.
  EXPECT_FALSE(ReadRange(**w, kMax, 0).has_value());
}

TEST(Ranger, InvalidRangeValue) {
  EXPECT_EQ(ErrInvalidRange().Text(), "invalid range: failed to overlap");
  EXPECT_EQ(UnixEpoch().UnixSeconds(), 0);
  // The epoch is a real time, distinct from the zero Time that IsZero reports.
  EXPECT_FALSE(UnixEpoch().IsZero());
}

}  // namespace
}  // namespace nyrda::ranger
