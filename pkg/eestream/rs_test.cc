/*
 * Checks a k-of-n erasure scheme and the thresholds that a redundancy strategy lays over it. The
 * first tests look at the sizes derived from the counts, then at exact share bytes, then at
 * decoding from pairs and from damaged shares. The last walks a table of valid and refused
 * threshold pairs over a 2-of-4 scheme.
 */
#include "pkg/eestream/rs.h"

#include <gtest/gtest.h>

#include "pkg/eestream/test_util.h"
#include "testing/support/status_matchers.h"

namespace nyrda::eestream {
namespace {

using testutil::MustScheme;

TEST(RSScheme, Counts) {
  auto es = MustScheme(4, 10, 256);
  EXPECT_EQ(es->RequiredCount(), 4);
  EXPECT_EQ(es->TotalCount(), 10);
  EXPECT_EQ(es->ErasureShareSize(), 256);
  // A stripe holds one share's worth of data for each required share: 4 * 256 = 1024.
  EXPECT_EQ(es->StripeSize(), 1024);
}

TEST(RSScheme, SmallCode) {
  auto es = MustScheme(2, 4, 1);
  io::Bytes stripe{std::byte{0x01}, std::byte{0x02}};
  std::vector<io::Bytes> shares(4, io::Bytes(1));
  for (int i = 0; i < 4; i++) ASSERT_TRUE(es->EncodeSingle(stripe, shares[i], i).has_value());
  // Shares 0 and 1 repeat the stripe bytes as they are; shares 2 and 3 carry the redundancy.
  EXPECT_EQ(shares[0][0], std::byte{0x01});
  EXPECT_EQ(shares[1][0], std::byte{0x02});
  EXPECT_EQ(shares[2][0], std::byte{0x07});
  EXPECT_EQ(shares[3][0], std::byte{0x0d});
  // Any two of the four rebuild the stripe.
  for (int a = 0; a < 4; a++) {
    for (int b = a + 1; b < 4; b++) {
      auto sa = shares[a], sb = shares[b];
      auto out = es->Decode({}, {{a, sa}, {b, sb}});
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, stripe);
    }
  }
  // Three with one wrong: the platform's "not enough shares".
  {
    // One share beyond the required two is enough to notice an error but not to place it.
    auto s0 = shares[0], s1 = shares[1], s2 = shares[2];
    s2[0] ^= std::byte{0xff};
    auto out = es->Decode({}, {{0, s0}, {1, s1}, {2, s2}});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(fec::NotEnoughShares()));
  }
  // All four with one wrong: corrected.
  {
    auto cp = shares;
    cp[1][0] ^= std::byte{0x33};
    // Two spare shares can place one error. The 7-byte buffer differs from the 2-byte stripe on
    // purpose: the result must still have the stripe's exact size.
    auto out = es->Decode(io::Bytes(7), {{0, cp[0]}, {1, cp[1]}, {2, cp[2]}, {3, cp[3]}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, stripe);
  }
}

TEST(RedundancyStrategy, Thresholds) {
  auto es = MustScheme(2, 4, 8);
  struct Case {
    int repair, optimal;
    int wantRepair, wantOptimal;
    const char* err;
  } cases[] = {
      {0, 0, 4, 4, nullptr},
      {2, 3, 2, 3, nullptr},
      {2, 2, 2, 2, nullptr},
      {0, 1, 0, 0, "optimal threshold less than required count"},
      {3, 2, 0, 0, "repair threshold greater than optimal threshold"},
      {5, -1, 0, 0, "repair threshold greater than total count"},
      {-1, 2, 0, 0, "negative repair threshold"},
      {1, 3, 0, 0, "repair threshold less than required count"},
      {2, -1, 0, 0, "negative optimal threshold"},
      {2, 5, 0, 0, "optimal threshold greater than total count"},
      {3, 0, 3, 4, nullptr},
  };
  // A zero asks for the default, the total count: {3, 0} gives 3 and 4. Rows with two faults also
  // fix the order of the checks: {5, -1} must report the repair threshold, not the negative
  // optimal one.
  for (const auto& c : cases) {
    auto rs = NewRedundancyStrategy(es, c.repair, c.optimal);
    if (c.err) {
      ASSERT_FALSE(rs.has_value()) << c.repair << "," << c.optimal;
      EXPECT_TRUE(rs.error().Has(Error));
      EXPECT_EQ(rs.error().Text(), std::string("eestream error: ") + c.err);
    } else {
      ASSERT_OK(rs) << c.repair << "," << c.optimal;
      EXPECT_EQ(rs->RepairThreshold(), c.wantRepair);
      EXPECT_EQ(rs->OptimalThreshold(), c.wantOptimal);
      EXPECT_EQ(rs->StripeSize(), 16);
      EXPECT_EQ(rs->TotalCount(), 4);
    }
  }
}

}  // namespace
}  // namespace nyrda::eestream
