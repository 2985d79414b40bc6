/*
 * Checks the text rules of errors, searches by class and identity, combining, numeric codes and
 * the early-return macros.
 */
#include "platform/errs/errs.h"

#include <gtest/gtest.h>

namespace nyrda::errs {
namespace {

// Errors keep a pointer to their class, so a class must outlive the errors made from it, as these
// globals do.
const ErrorClass kSegment("segment error");
const ErrorClass kEC("ecclient error");

TEST(Errs, ClassTextAndEmptyMessage) {
  EXPECT_EQ(kSegment.New("boom").Text(), "segment error: boom");
  EXPECT_EQ(kSegment.New().Text(), "segment error");
  EXPECT_EQ(kSegment.Newf("{} of {}", 1, 2).Text(), "segment error: 1 of 2");
  EXPECT_EQ(kSegment.New("boom").Message(), "boom");
}

TEST(Errs, WrapKeepsClassesAndNeverRepeats) {
  Error inner = kEC.New("node down");
  Error outer = kSegment.Wrap(inner);
  EXPECT_EQ(outer.Text(), "segment error: ecclient error: node down");
  EXPECT_TRUE(outer.Has(kSegment));
  EXPECT_TRUE(outer.Has(kEC));
  // Both classes are already in the chain, the second one level down, so neither wrap adds text.
  EXPECT_TRUE(kSegment.Wrap(outer).SameAs(outer));
  EXPECT_EQ(kEC.Wrap(outer).Text(), outer.Text());
  EXPECT_FALSE(inner.Has(kSegment));
}

TEST(Errs, SentinelsByIdentity) {
  const Error eof("EOF");
  // Equal text in a separate record, which must not match.
  const Error other("EOF");
  EXPECT_TRUE(eof.Is(eof));
  EXPECT_FALSE(other.Is(eof));
  EXPECT_TRUE(kSegment.Wrap(eof).Is(eof));
  Status s = std::unexpected(kEC.Wrap(eof));
  EXPECT_TRUE(Is(s, eof));
}

TEST(Errs, CombineRules) {
  EXPECT_TRUE(Combine({Ok(), Ok()}));
  Status one = Combine(Ok(), std::unexpected(kEC.New("a")));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "ecclient error: a");
  Status two = Combine(std::unexpected(kEC.New("a")), std::unexpected(Error("b")));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "ecclient error: a; b");
  EXPECT_TRUE(two.error().Has(kEC));
  EXPECT_FALSE(two.error().Has(kSegment));
  EXPECT_EQ(two.error().Parts().size(), 2u);
}

TEST(Errs, CodesAndWrapOfResults) {
  Error e = Error("not found").WithCode(5);
  // The wrapper has no code of its own, so the search moves on to the cause and finds 5.
  EXPECT_EQ(kSegment.Wrap(e).Code(), 5);
  EXPECT_EQ(Error("x").Code(), std::nullopt);
  Result<int> r = 3;
  EXPECT_EQ(*kSegment.Wrap(r), 3);
  Result<int> bad = std::unexpected(Error("x"));
  EXPECT_EQ(kSegment.Wrap(bad).error().Text(), "segment error: x");
}

Result<int> Half(int v) {
  if (v % 2) return std::unexpected(kEC.Newf("odd {}", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  // On failure the macro returns from Quarter itself, so the second call sees only a successful
  // half.
  int h = NY_TRY(Half(v));
  return NY_TRY(Half(h));
}

TEST(Errs, TryMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half fails on that 3.
  EXPECT_EQ(Quarter(6).error().Text(), "ecclient error: odd 3");
}

}  // namespace
}  // namespace nyrda::errs
