/*
 * Checks the conversion with a release build, the zero Info and a time out of range.
 */
#include "internal/version/proto.h"

#include <gtest/gtest.h>

namespace nyrda::version {
namespace {

TEST(VersionProto, Fields) {
  auto info = FromBuildTexts("v0.11.2", "1500000000", "abc", "true");
  ASSERT_TRUE(info);
  auto v = Proto(*info);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version(), "v0.11.2");
  EXPECT_EQ(v->commit_hash(), "abc");
  EXPECT_EQ(v->timestamp().seconds(), 1500000000);
  EXPECT_TRUE(v->release());
  // The default time is the earliest one allowed, so it must convert and not fail.
  auto dev = Proto(Info{});
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->version(), "v0.0.0");
  EXPECT_EQ(dev->timestamp().seconds(), -62135596800);
  Info far;
  // One second past the upper bound.
  far.Timestamp = Time::Unix(253402300800);
  EXPECT_FALSE(Proto(far));
}

}  // namespace
}  // namespace nyrda::version
