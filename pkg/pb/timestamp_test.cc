/*
 * Converts time values to protobuf messages and back, then tries values at and just past the range
 * limits to pin down which side of each limit fails. Out-of-range timestamps are also checked by
 * message text, while for durations only success or failure matters.
 */
#include "pkg/pb/timestamp.h"

#include <gtest/gtest.h>

namespace nyrda::pb {
namespace {

TEST(Timestamp, Conversions) {
  auto zero = TimestampProto(Time());
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->seconds(), kMinTimestampSeconds);
  EXPECT_EQ(zero->nanos(), 0);
  auto back = TimestampFromProto(*zero);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());

  Time t = Time::Unix(1700000000, 123456789);
  auto ts = TimestampProto(t);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->seconds(), 1700000000);
  EXPECT_EQ(ts->nanos(), 123456789);
  EXPECT_EQ(*TimestampFromProto(*ts), t);

  auto last = TimestampProto(Time::Date(9999, 12, 31, 23, 59, 59, 999999999));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->seconds(), kMaxTimestampSeconds);

  EXPECT_FALSE(TimestampProto(Time::Date(10000, 1, 1)));
  auto before = TimestampProto(Time::Unix(kMinTimestampSeconds - 1));
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Has(ErrTimestamp));
  EXPECT_NE(before.error().Text().find("before 0001-01-01"), std::string::npos);

  google::protobuf::Timestamp bad;
  bad.set_nanos(-1);
  auto r = TimestampFromProto(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nanos not in range [0, 1e9)"), std::string::npos);
}

TEST(Duration, Conversions) {
  auto d = DurationProto(std::chrono::milliseconds(-1500));
  ASSERT_TRUE(d);
  // The split rounds toward zero: -1500 ms is -1 s and -500,000,000 ns. Rounding down would give
  // -2 s and +500,000,000 ns, whose opposite signs are invalid.
  EXPECT_EQ(d->seconds(), -1);
  EXPECT_EQ(d->nanos(), -500000000);
  EXPECT_EQ(*DurationFromProto(*d), std::chrono::milliseconds(-1500));

  google::protobuf::Duration mixed;
  mixed.set_seconds(1);
  mixed.set_nanos(-1);
  EXPECT_FALSE(DurationFromProto(mixed));
  google::protobuf::Duration huge;
  huge.set_seconds(315576000001);
  EXPECT_FALSE(DurationFromProto(huge));
  google::protobuf::Duration long_one;
  long_one.set_seconds(315576000000);  // valid, but beyond a nanosecond count
  // In nanoseconds this is about 3.2e20, while a signed 64-bit count ends near 9.2e18. Validation
  // and conversion must therefore disagree here.
  EXPECT_TRUE(ValidateDuration(long_one));
  EXPECT_FALSE(DurationFromProto(long_one));
}

}  // namespace
}  // namespace nyrda::pb
