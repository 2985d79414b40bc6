/*
 * Checks the long-tail policy without an upload: counts and elapsed times are written by hand, so
 * no test waits or sends anything. One table drives Decide through Put and Repair policies, and
 * two further tests cover the derived targets, the timers and the error texts. The Put and Repair
 * helpers supply the usual thresholds; rows that need an unusual relation between the numbers
 * build their own policy.
 */
#include "pkg/storage/ec/long_tail.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nyrda::ec {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
constexpr auto kKeep = LongTailAction::kKeepGoing;
constexpr auto kArm = LongTailAction::kArmTimer;
constexpr auto kCancel = LongTailAction::kCancelNow;
constexpr auto kFail = LongTailAction::kFail;

// One call of Decide: the policy asked, the counts it is given and the decision expected. The name
// is printed when the row fails.
struct Row {
  std::string name;
  LongTail policy;
  LongTailProgress progress;
  LongTailDecision want;
};

// Put of 10 pieces needing 6 (repair threshold), stopping at 8 (optimal).
LongTail Put() { return LongTail::ForPut(10, 6, 8); }
// Repair to optimal 8 with 4 of 10 limits non-empty: 2 must be placed.
LongTail Repair() { return LongTail::ForRepair(4, 8, 4, 10, seconds(30)); }

TEST(LongTail, Decisions) {
  // Progress reads as succeeded, successes, failures, elapsed. A row wanting only an action leaves
  // the timeout at zero, and since decisions compare both fields, it also checks that no timeout
  // is returned. The Repair with 10 of 10 limits has the target 8 + 10 - 10 = 8, so 6 successes
  // decide nothing; the one with 2 of 10 has 8 + 2 - 10 = 0, so two failures are no shortfall.
  const std::vector<Row> rows = {
      {"put: a success below the repair threshold", Put(), {true, 5, 0, seconds(1)}, {kKeep}},
      {"put: the repair threshold arms 1.5x elapsed",
       Put(),
       {true, 6, 0, seconds(2)},
       {kArm, seconds(3)}},
      {"put: the repair threshold after failures",
       Put(),
       {true, 6, 2, seconds(4)},
       {kArm, seconds(6)}},
      {"put: between the thresholds", Put(), {true, 7, 0, seconds(5)}, {kKeep}},
      {"put: the optimal threshold cancels", Put(), {true, 8, 0, seconds(5)}, {kCancel}},
      {"put: a failure at the repair threshold arms nothing",
       Put(),
       {false, 6, 1, seconds(5)},
       {kKeep}},
      {"put: a failure with pieces still out", Put(), {false, 2, 3, seconds(1)}, {kKeep}},
      {"put: the last report, too few", Put(), {false, 5, 5, seconds(9)}, {kFail}},
      {"put: the last report, enough", Put(), {false, 7, 3, seconds(9)}, {kKeep}},
      {"put: the last report succeeds, still too few", Put(), {true, 5, 5, seconds(9)}, {kFail}},
      {"put: equal thresholds arm the timer",
       LongTail::ForPut(10, 6, 6),
       {true, 6, 0, nanoseconds(10)},
       {kArm, nanoseconds(15)}},
      {"repair: a success below the target", Repair(), {true, 1, 0, seconds(1)}, {kKeep}},
      {"repair: the target cancels", Repair(), {true, 2, 0, seconds(1)}, {kCancel}},
      {"repair: the target after failures", Repair(), {true, 2, 2, seconds(1)}, {kCancel}},
      {"repair: no timer at the put's repair threshold",
       LongTail::ForRepair(10, 8, 10, 10, seconds(30)),
       {true, 6, 0, seconds(1)},
       {kKeep}},
      {"repair: a failure with pieces still out", Repair(), {false, 1, 1, seconds(1)}, {kKeep}},
      {"repair: the last report, too few", Repair(), {false, 1, 3, seconds(1)}, {kFail}},
      {"repair: a target reached by nothing",
       LongTail::ForRepair(2, 8, 2, 10, seconds(30)),
       {false, 0, 2, seconds(1)},
       {kKeep}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const Row& r : rows) {
    EXPECT_EQ(r.policy.Decide(r.progress), r.want) << r.name;
  }
}

TEST(LongTail, Targets) {
  EXPECT_FALSE(Put().IsRepair());
  EXPECT_EQ(Put().Target(), 6);
  EXPECT_EQ(Put().TimerAtStart(), std::nullopt);
  EXPECT_TRUE(Repair().IsRepair());
  // Derived from the limits, 8 + 4 - 10, while Put's target above is the repair threshold as
  // given.
  EXPECT_EQ(Repair().Target(), 2);
  EXPECT_EQ(Repair().TimerAtStart(), nanoseconds(seconds(30)));
  EXPECT_EQ(LongTail::TimerAfter(nanoseconds(1000)), nanoseconds(1500));
}

TEST(LongTail, Errors) {
  // The prefix "ecclient error: " is not part of the policy's own format strings; the error class
  // adds it.
  EXPECT_EQ(Put().Shortfall(5).Text(),
            "ecclient error: successful puts (5) less than repair threshold (6)");
  // A Repair's text quotes the optimal threshold 8, not the target of 2 that Decide compares with.
  EXPECT_EQ(Repair().Shortfall(1).Text(),
            "ecclient error: successful nodes count (1) does not match optimal count (8) of "
            "erasure scheme");
  EXPECT_EQ(Put().Cancelled().Text(), "ecclient error: upload cancelled by user");
  EXPECT_EQ(Repair().Cancelled().Text(), "ecclient error: repair cancelled");
}

}  // namespace
}  // namespace nyrda::ec
