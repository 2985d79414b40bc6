/*
 * Compares trailers with hand-built ones, then checks PadReader and Unpad on in-memory data.
 */
#include "pkg/eestream/pad.h"

#include <gtest/gtest.h>

namespace nyrda::eestream {
namespace {

// Takes the zero count and p separately, so an expected trailer does not depend on the formula
// under test.
io::Bytes Trailer(size_t zeros, uint32_t p) {
  io::Bytes b(zeros, std::byte{0});
  for (int sh : {24, 16, 8, 0}) b.push_back(static_cast<std::byte>((p >> sh) & 0xff));
  return b;
}

// Length 0 with block 16 gives 16 - 4 + 4 = 16, thus 12 zeros and the count. Block 1 divides
// everything, so its trailer is the bare count.
TEST(Padding, Table) {
  struct Case {
    int64_t len;
    int block;
    io::Bytes want;
  } cases[] = {
      {12, 16, Trailer(0, 4)},   {13, 16, Trailer(15, 19)}, {0, 16, Trailer(12, 16)},
      {0, 1, Trailer(0, 4)},     {77, 1, Trailer(0, 4)},    {28, 16, Trailer(0, 4)},
      {29, 16, Trailer(15, 19)}, {1, 4, Trailer(3, 7)},
  };
  for (const auto& c : cases) {
    auto p = makePadding(c.len, c.block);
    EXPECT_EQ(p, c.want) << c.len << "/" << c.block;
    EXPECT_EQ((c.len + static_cast<int64_t>(p.size())) % c.block, 0);
  }
}

TEST(PadReader, AppendsTheTrailer) {
  // 12 and 13 straddle a boundary: 12 + 4 fills one block of 16, while 13 runs on to 32.
  for (size_t len : {0, 1, 12, 13, 100, 1000}) {
    io::Bytes data(len, std::byte{0x7});
    auto r = PadReader(std::make_unique<io::BytesReader>(data), 16);
    auto all = io::ReadAll(*r);
    ASSERT_TRUE(all.has_value());
    io::Bytes want = data;
    auto tr = makePadding(static_cast<int64_t>(len), 16);
    want.insert(want.end(), tr.begin(), tr.end());
    EXPECT_EQ(*all, want) << len;
    EXPECT_TRUE(r->Close().has_value());
  }
}

TEST(PadReader, RefusesBadBlockSize) {
  auto r = PadReader(std::make_unique<io::BytesReader>(std::string_view("abc")), 0);
  io::Bytes buf(4);
  EXPECT_FALSE(r->Read(buf).has_value());
}

TEST(Unpad, DropsTheTrailer) {
  // The explicit length keeps the zero bytes, at the first of which the literal would otherwise
  // end: 11 + 5 = 16.
  auto rr = ranger::NewByteRanger(std::string_view("hello world\0\0\0\x05", 16));
  auto u = Unpad(rr, 5);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->Size(), 11);
  auto rc = (*u)->Range(Context::Background(), 0, 11);
  ASSERT_TRUE(rc.has_value());
  auto all = io::ReadAll(**rc);
  EXPECT_EQ(io::ToString(*all), "hello world");
  // One byte more than the ranger holds.
  auto bad = Unpad(rr, 17);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ranger error: invalid length");
  EXPECT_FALSE(Unpad(rr, -1).has_value());
}

}  // namespace
}  // namespace nyrda::eestream
