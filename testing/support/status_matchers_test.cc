/*
 * Checks the result macros and matchers on one fixed success and one fixed failure, whose text
 * joins the class and the message as "store error: disk full". The gtest-spi macros catch failures
 * that are expected, so they do not fail the test itself.
 */
#include "testing/support/status_matchers.h"

#include <gtest/gtest-spi.h>

namespace nyrda::testsupport {
namespace {

const ErrorClass kStore("store error");

Result<int> Succeed() { return 3; }
Result<int> Fail() { return Unexpected(kStore.New("disk full")); }

TEST(StatusMatchers, OkMacrosPass) {
  ASSERT_OK(Succeed());
  EXPECT_OK(Status(Ok()));
}

TEST(StatusMatchers, OkMacrosPrintTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Fail()), "store error: disk full");
  // EXPECT_FATAL_FAILURE runs its statement in a static function, which cannot use the test's
  // local variables; Fail() is reachable because it is a free function.
  EXPECT_FATAL_FAILURE(ASSERT_OK(Fail()), "store error: disk full");
}

TEST(StatusMatchers, EvaluatesOnce) {
  int calls = 0;
  auto step = [&]() -> Status {
    calls++;
    return Ok();
  };
  EXPECT_OK(step());
  EXPECT_EQ(calls, 1);
}

TEST(StatusMatchers, Matchers) {
  EXPECT_THAT(Succeed(), IsOk());
  EXPECT_THAT(Fail(), ::testing::Not(IsOk()));
  EXPECT_THAT(Fail(), IsErrorWithText("store error: disk full"));
  // "disk full" is only a part of the text, and this matcher compares the whole.
  EXPECT_THAT(Fail(), ::testing::Not(IsErrorWithText("disk full")));
  EXPECT_THAT(Succeed(), ::testing::Not(IsErrorWithText("")));
  EXPECT_THAT(Fail(), ErrorTextHas("disk"));
  EXPECT_THAT(Fail(), ::testing::Not(ErrorTextHas("network")));
}

}  // namespace
}  // namespace nyrda::testsupport
