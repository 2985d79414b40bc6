/*
 * Pins the texts of the two error values and checks that repeated calls give the same error and
 * the same monitoring scope, still without functions.
 */
#include "pkg/overlay/overlay.h"

#include <gtest/gtest.h>

namespace nyrda::overlay {
namespace {

TEST(Overlay, ValuesAndScope) {
  EXPECT_EQ(ErrEmptyNode().Text(), "empty node ID");
  EXPECT_EQ(ErrBucketNotFound().Text(), "bucket not found");
  EXPECT_EQ(ErrEmptyNode().Class(), nullptr);
  EXPECT_TRUE(ErrEmptyNode().SameAs(ErrEmptyNode()));
  EXPECT_EQ(Mon().Name(), "pkg/overlay");
  EXPECT_EQ(&Mon(), &monitor::Package("pkg/overlay"));
  EXPECT_TRUE(Mon().Funcs().empty());
}

}  // namespace
}  // namespace nyrda::overlay
