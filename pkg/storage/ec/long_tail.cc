/*
 * Judges an upload's running counts against thresholds fixed at construction. The two factories
 * fill the same fields, so Decide and Shortfall branch on the kind of upload only where the rules
 * differ. Nothing here counts or waits: the caller keeps the counts and acts on the answer.
 */
#include "pkg/storage/ec/long_tail.h"

#include "pkg/storage/ec/client.h"

namespace nyrda::ec {

LongTail LongTail::ForPut(int pieces, int repairThreshold, int optimalThreshold) {
  return LongTail(false, pieces, repairThreshold, optimalThreshold, std::nullopt);
}

LongTail LongTail::ForRepair(int pieces, int optimalThreshold, int nonNil, int total,
                             std::chrono::nanoseconds timeout) {
  // Empty limits count as pieces already in place: optimal 8 with 4 of 10 limits set gives 8 + 4 -
  // 10 = 2.
  return LongTail(true, pieces, optimalThreshold + nonNil - total, optimalThreshold, timeout);
}

std::optional<std::chrono::nanoseconds> LongTail::TimerAtStart() const { return timeout_; }

std::chrono::nanoseconds LongTail::TimerAfter(std::chrono::nanoseconds elapsed) {
  // Multiplying first keeps the half: 5 ns gives 7, where dividing first would give 6.
  return elapsed * 3 / 2;
}

LongTailDecision LongTail::Decide(const LongTailProgress& p) const {
  if (p.succeeded) {
    if (repair_) {
      if (p.successes == target_) return {LongTailAction::kCancelNow};
    } else if (p.successes == target_) {
      // Tested before the optimal threshold, so a Put whose thresholds are equal arms the timer
      // instead of cancelling.
      return {LongTailAction::kArmTimer, TimerAfter(p.elapsed)};
    } else if (p.successes == optimal_) {
      return {LongTailAction::kCancelNow};
    }
  }
  if (p.successes + p.failures >= pieces_ && p.successes < target_) {
    return {LongTailAction::kFail};
  }
  return {LongTailAction::kKeepGoing};
}

errs::Error LongTail::Shortfall(int successes) const {
  if (repair_) {
    return Error.Newf(
        "successful nodes count ({}) does not match optimal count ({}) of erasure scheme",
        successes, optimal_);
  }
  return Error.Newf("successful puts ({}) less than repair threshold ({})", successes, target_);
}

errs::Error LongTail::Cancelled() const {
  return repair_ ? Error.New("repair cancelled") : Error.New("upload cancelled by user");
}

}  // namespace nyrda::ec
