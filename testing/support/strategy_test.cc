/*
 * Checks that each argument reaches its own accessor, using distinct values so that swapped ones
 * would show, and that the share size falls back to 1024.
 */
#include "testing/support/strategy.h"

#include <gtest/gtest.h>

namespace nyrda::testsupport {
namespace {

TEST(Strategy, Thresholds) {
  auto rs = Strategy(4, 6, 8, 10, 256);
  EXPECT_EQ(rs.RequiredCount(), 4);
  EXPECT_EQ(rs.RepairThreshold(), 6);
  EXPECT_EQ(rs.OptimalThreshold(), 8);
  EXPECT_EQ(rs.TotalCount(), 10);
  EXPECT_EQ(rs.ErasureShareSize(), 256);
  EXPECT_EQ(Strategy(2, 3, 4, 5).ErasureShareSize(), 1024);
}

// The aborting call runs in a child process, so the test binary goes on.
TEST(StrategyDeathTest, InvalidSettingsStopTheTest) { EXPECT_DEATH(Strategy(0, 0, 0, 0), ""); }

}  // namespace
}  // namespace nyrda::testsupport
