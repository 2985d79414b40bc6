/*
 * Checks that a default Time is the first day of year 1 and that civil fields, Unix seconds,
 * addition, subtraction and ordering agree with one another.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

namespace nyrda {
namespace {

TEST(Time, ZeroIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  auto c = z.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(z.UnixSeconds(), -62135596800);
  EXPECT_EQ(Time::Date(1, 1, 1), z);
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, CivilRoundTripAndArithmetic) {
  Time t = Time::Date(2020, 2, 29, 23, 59, 59, 999);
  auto c = t.ToCivil();
  EXPECT_EQ(c.year, 2020);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.weekday, 6);  // a Saturday
  EXPECT_EQ(c.yday, 60);
  Time next = t.Add(std::chrono::nanoseconds(1000000000 - 999));
  EXPECT_EQ(next, Time::Date(2020, 3, 1));
  EXPECT_EQ(next.Sub(t).count(), 1000000000 - 999);
  EXPECT_EQ(Time::Unix(-1, 500000000).UnixSeconds(), -1);
  // One nanosecond before the epoch is second -1 plus 999999999 ns: seconds round down, so the
  // nanosecond part stays non-negative.
  EXPECT_EQ(Time::Unix(0, -1).UnixSeconds(), -1);
  EXPECT_EQ(Time::Unix(0, -1).Nanosecond(), 999999999);
  // Month 13 of 2019 carries over into January 2020.
  EXPECT_EQ(Time::Date(2019, 13, 1), Time::Date(2020, 1, 1));
  EXPECT_LT(Time(), Time::Unix(0));
}

}  // namespace
}  // namespace nyrda
