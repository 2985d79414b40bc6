// Checks of Result<T> and Status in tests.
//
//   ASSERT_OK(client.Put(ctx, key, value));   // on failure prints the error's text
//   EXPECT_OK(st) << "while putting " << key;
//   EXPECT_THAT(r, testsupport::IsOk());
//   EXPECT_THAT(r, testsupport::IsErrorWithText("segment error: node down"));
//   EXPECT_THAT(r, testsupport::ErrorTextHas("node down"));
//
// ASSERT_OK and EXPECT_OK check exactly what ASSERT_TRUE(r) << r.error().Text()
// checks: the result is a success. The argument is evaluated once.
//
// Thread safety: as gtest's assertions (the test's main thread, or any thread
// for EXPECT_*).
#pragma once

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errs/errs.h"

namespace nyrda::testsupport {

// The gtest verdict of a result: success, or failure with the error's text.
template <typename R>
::testing::AssertionResult OkResult(const R& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << r.error().Text();
}

// Matches a successful Result<T> or Status.
MATCHER(IsOk, "is a success") {
  if (arg) return true;
  *result_listener << "failed with \"" << arg.error().Text() << "\"";
  return false;
}

// Matches a failed result whose error text is exactly text.
MATCHER_P(IsErrorWithText, text, "fails with \"" + std::string(text) + "\"") {
  if (arg) {
    *result_listener << "is a success";
    return false;
  }
  *result_listener << "fails with \"" << arg.error().Text() << "\"";
  return arg.error().Text() == std::string_view(text);
}

// Matches a failed result whose error text contains part.
MATCHER_P(ErrorTextHas, part, "fails with a text containing \"" + std::string(part) + "\"") {
  if (arg) {
    *result_listener << "is a success";
    return false;
  }
  *result_listener << "fails with \"" << arg.error().Text() << "\"";
  return arg.error().Text().find(std::string_view(part)) != std::string::npos;
}

}  // namespace nyrda::testsupport

#define ASSERT_OK(expr) ASSERT_TRUE(::nyrda::testsupport::OkResult(expr)) << #expr
#define EXPECT_OK(expr) EXPECT_TRUE(::nyrda::testsupport::OkResult(expr)) << #expr
