/*
 * Tests how close failures are folded into results, first through WithClose alone and then through
 * CloseGuard. The operation helper defers two closes that write to a log, and its flags choose
 * which steps fail, so the tests can check both the order of events and the joined error text. The
 * last tests count closes to show that each runs exactly once, whichever way the guard ends.
 */
#include "platform/errs/close_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nyrda::errs {
namespace {

const ErrorClass kOpen("open error");

TEST(Unexpected, FailsAnyResult) {
  Result<int> r = Unexpected(kOpen.New("no"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open error: no");
  Status s = Unexpected(Error("down"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "down");
  auto f = []() -> Result<std::string> { return Unexpected(Error("x")); };
  EXPECT_FALSE(f());
}

TEST(WithClose, FoldsTheCloseStatus) {
  Error closeErr("close failed");
  EXPECT_EQ(*WithClose(Result<int>(7), Ok()), 7);
  auto failedClose = WithClose(Result<int>(7), Status(Unexpected(closeErr)));
  ASSERT_FALSE(failedClose);
  // The close error comes back as the same record, neither wrapped nor copied into a new one.
  EXPECT_TRUE(failedClose.error().SameAs(closeErr));
  auto both =
      WithClose(Result<int>(Unexpected(Error("step failed"))), Status(Unexpected(closeErr)));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "step failed; close failed");
  // Joining the texts keeps the parts, so a sentinel is still found inside the combined error.
  EXPECT_TRUE(both.error().Is(closeErr));
  auto stepOnly = WithClose(Result<int>(Unexpected(Error("step failed"))), Ok());
  ASSERT_FALSE(stepOnly);
  EXPECT_EQ(stepOnly.error().Text(), "step failed");
  EXPECT_FALSE(WithClose(Status(Ok()), Status(Unexpected(closeErr))));
}

// An operation written the way the guard is meant to be used: every exit
// carries the closes of what was opened before it.
Result<int> operation(std::vector<std::string>& log, bool failStep, bool failInnerClose,
                      bool failOuterClose) {
  CloseGuard closing;
  // The lambdas capture the parameters by reference, which is sound because parameters outlive the
  // local guard.
  closing.Defer([&]() -> Status {
    log.push_back("close outer");
    if (failOuterClose) return Unexpected(Error("outer close"));
    return Ok();
  });
  auto opened = NY_TRY(closing.Check(Result<int>(1)));
  closing.Defer([&]() -> Status {
    log.push_back("close inner");
    if (failInnerClose) return Unexpected(Error("inner close"));
    return Ok();
  });
  // On failure Check has already run both closes when the macro returns, so the guard's destructor
  // finds nothing pending.
  NY_RETURN_IF_ERROR(closing.Check(failStep ? Status(Unexpected(Error("step"))) : Ok()));
  log.push_back("finish");
  return closing.Finish(Result<int>(opened + 41));
}

TEST(CloseGuard, FinishRunsClosesLastFirstAndFoldsThem) {
  std::vector<std::string> log;
  auto r = operation(log, false, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(log, (std::vector<std::string>{"finish", "close inner", "close outer"}));

  log.clear();
  r = operation(log, false, true, true);
  ASSERT_FALSE(r);
  // The inner failure turns the successful 42 into an error; the outer one is then joined after
  // it.
  EXPECT_EQ(r.error().Text(), "inner close; outer close");
}

TEST(CloseGuard, CheckClosesOnTheEarlyReturn) {
  std::vector<std::string> log;
  auto r = operation(log, true, false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "step; outer close");
  // No "finish" entry: the failed step returned before that line, yet both closes ran. The inner
  // one succeeded, so it adds nothing to the text.
  EXPECT_EQ(log, (std::vector<std::string>{"close inner", "close outer"}));
}

TEST(CloseGuard, CheckPassesSuccessThrough) {
  // Declared outside the inner block so that the count can be read after the guard is destroyed.
  int closes = 0;
  {
    CloseGuard closing;
    closing.Defer([&] {
      closes++;
      return Ok();
    });
    auto r = closing.Check(Result<int>(3));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(closing.Finish(Status(Ok())));
    EXPECT_EQ(closes, 1);
    // Finish ran it: the destructor has nothing left.
  }
  EXPECT_EQ(closes, 1);
}

TEST(CloseGuard, DestructorRunsWhatIsPending) {
  int closes = 0;
  {
    CloseGuard closing;
    closing.Defer([&] {
      closes++;
      // The destructor has no result to fold this failure into, so only the count shows that the
      // close ran.
      return Status(Unexpected(Error("ignored")));
    });
  }
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace nyrda::errs
