/*
 * Feeds scheme messages to NewRedundancyStrategyFromProto and checks either the exact error text
 * or the values read back.
 */
#include <gtest/gtest.h>

#include "pkg/eestream/rs.h"
#include "pkg/pb/pointerdb.pb.h"
#include "testing/support/status_matchers.h"

namespace nyrda::eestream {
namespace {

TEST(RedundancyStrategyFromProto, Table) {
  struct Case {
    int minReq, total, repair, success, share;
    // Null marks a row that must be accepted. In the last row 200 x 2^30 exceeds INT_MAX, so the
    // share size is refused although it fits an int by itself.
    const char* err;
  } cases[] = {
      {29, 130, 35, 80, 1024, nullptr},
      {2, 4, 0, 0, 256, nullptr},
      {0, 4, 0, 0, 256, "eestream error: requires 1 <= k <= n <= 256"},
      {2, 257, 0, 0, 256, "eestream error: requires 1 <= k <= n <= 256"},
      {2, 4, 1, 3, 256, "eestream error: repair threshold less than required count"},
      {2, 4, 0, 0, 0, "eestream error: invalid erasure share size 0"},
      {2, 4, 0, 0, -8, "eestream error: invalid erasure share size -8"},
      {200, 256, 0, 0, 1 << 30, "eestream error: invalid erasure share size 1073741824"},
  };
  for (const auto& c : cases) {
    pointerdb::RedundancyScheme m;
    m.set_min_req(c.minReq);
    m.set_total(c.total);
    m.set_repair_threshold(c.repair);
    m.set_success_threshold(c.success);
    m.set_erasure_share_size(c.share);
    auto rs = NewRedundancyStrategyFromProto(&m);
    if (c.err) {
      ASSERT_FALSE(rs.has_value());
      EXPECT_EQ(rs.error().Text(), c.err);
    } else {
      ASSERT_OK(rs);
      EXPECT_EQ(rs->RequiredCount(), c.minReq);
      EXPECT_EQ(rs->TotalCount(), c.total);
      EXPECT_EQ(rs->ErasureShareSize(), c.share);
      // A threshold stored as 0 reads back as the total, so {2, 4, 0, 0} gives 4 for both.
      EXPECT_EQ(rs->RepairThreshold(), c.repair ? c.repair : c.total);
      EXPECT_EQ(rs->OptimalThreshold(), c.success ? c.success : c.total);
    }
  }
  // A null message reads as zeros, and k = 0 is refused before the share size of 0 is looked at.
  auto absent = NewRedundancyStrategyFromProto(nullptr);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Text(), "eestream error: requires 1 <= k <= n <= 256");
}

}  // namespace
}  // namespace nyrda::eestream
