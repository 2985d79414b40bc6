// LongTail: when an upload cuts off its slowest pieces, and whether it
// succeeded.
//
// An upload sends every piece at once and hears of each as it ends. A Put
// needs the repair threshold of successes: when it reaches it, a timer of one
// and a half times the time taken so far is armed for the rest; at the
// optimal threshold the rest is cancelled at once. A Repair places the pieces
// its non-empty limits name, to bring the segment back to the optimal
// threshold: its timer (the caller's timeout) runs from the start, and the
// rest is cancelled as soon as enough of them are placed. The upload asks
// Decide after each piece's report and does what it says; the decisions are
// plain functions of the counts, so they are tested on their own.
//
// Thread safety: immutable after construction; any thread may ask it.
#pragma once

#include <chrono>
#include <optional>

#include "platform/errs/errs.h"

namespace nyrda::ec {

// What the upload does after a piece's report.
enum class LongTailAction {
  kKeepGoing,  // wait for the next report
  kArmTimer,   // start the long-tail timer for LongTailDecision::timeout
  kCancelNow,  // stop the timer and cancel the pieces still under way
  kFail,       // every piece has reported, too few succeeded
};

struct LongTailDecision {
  LongTailAction action = LongTailAction::kKeepGoing;
  std::chrono::nanoseconds timeout{0};  // for kArmTimer

  bool operator==(const LongTailDecision&) const = default;
};

// Where an upload stands when a piece reports.
struct LongTailProgress {
  bool succeeded = false;               // whether the piece just reported succeeded
  int successes = 0;                    // successes so far, this one included
  int failures = 0;                     // failures so far, this one included
  std::chrono::nanoseconds elapsed{0};  // since the upload started
};

class LongTail {
 public:
  // A Put of pieces pieces (those with a limit) that needs repairThreshold
  // successes and stops at optimalThreshold.
  static LongTail ForPut(int pieces, int repairThreshold, int optimalThreshold);
  // A Repair of pieces pieces (its non-empty limits, nonNil of total) that
  // brings the segment to optimalThreshold pieces within timeout.
  static LongTail ForRepair(int pieces, int optimalThreshold, int nonNil, int total,
                            std::chrono::nanoseconds timeout);

  bool IsRepair() const { return repair_; }
  // The successes the upload needs: Put's repair threshold, or the pieces a
  // Repair must place to reach the optimal threshold.
  int Target() const { return target_; }
  int OptimalThreshold() const { return optimal_; }
  // The timer armed before any piece reports: a Repair's timeout, none for
  // a Put.
  std::optional<std::chrono::nanoseconds> TimerAtStart() const;
  // The timer a Put arms at the repair threshold: 1.5 times elapsed.
  static std::chrono::nanoseconds TimerAfter(std::chrono::nanoseconds elapsed);

  // What to do after the report that brought the upload to p.
  LongTailDecision Decide(const LongTailProgress& p) const;

  // The error of an upload that ended with too few successes.
  errs::Error Shortfall(int successes) const;
  // The error of an upload whose caller cancelled it.
  errs::Error Cancelled() const;

 private:
  LongTail(bool repair, int pieces, int target, int optimal,
           std::optional<std::chrono::nanoseconds> timeout)
      : repair_(repair), pieces_(pieces), target_(target), optimal_(optimal), timeout_(timeout) {}

  bool repair_;
  int pieces_;
  int target_;
  int optimal_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

}  // namespace nyrda::ec
