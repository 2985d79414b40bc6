// CloseGuard: the closes an operation owes, folded into what it returns.
//
// An operation that opens things (a bucket, an object, a reader) must close
// each of them on every way out, and a failed close is part of its outcome:
// it fails a successful result and is combined after the error of a failed
// one (WithClose in errs.h). A CloseGuard holds those closes so that the
// operation reads as straight-line code with NY_TRY:
//
//   errs::CloseGuard closing;
//   auto b = NY_TRY(openBucket(ctx, name));
//   closing.Defer([&] { return b.Close(); });
//   auto obj = NY_TRY(closing.Check(b.OpenObject(ctx, path)));
//   closing.Defer([&] { return obj.Close(); });
//   return closing.Finish(Result<Info>(infoOf(obj)));
//
// Check(r) passes a successful r through untouched; a failed r runs every
// pending close now and comes back with their failures folded in, so the early
// return of NY_TRY already carries them. Finish(r) runs the pending closes and
// folds them into r. Closes run last-deferred first, each exactly once, and
// each close's failure is folded in that order (as nested WithClose calls
// would). The destructor runs whatever is still pending and drops the
// statuses: that is only reached by an exit that bypassed Check and Finish,
// which the callers of this guard do not write.
//
// Thread safety: a guard belongs to one operation on one thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::errs {

class CloseGuard {
 public:
  CloseGuard() = default;
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard() {
    // Reached with closes pending only by an exit that did not use Check or
    // Finish; there is no result left to fold their statuses into.
    while (!pending_.empty()) {
      auto close = std::move(pending_.back());
      pending_.pop_back();
      (void)close();
    }
  }

  // Adds a close, run before the ones deferred earlier.
  void Defer(std::function<Status()> close) { pending_.push_back(std::move(close)); }

  // A successful r as it is; a failed one with every pending close run and
  // folded in.
  template <typename T>
  Result<T> Check(Result<T> r) {
    if (r) return r;
    return Finish(std::move(r));
  }

  // r with every pending close run and folded in.
  template <typename T>
  Result<T> Finish(Result<T> r) {
    while (!pending_.empty()) {
      auto close = std::move(pending_.back());
      pending_.pop_back();
      r = WithClose(std::move(r), close());
    }
    return r;
  }

 private:
  std::vector<std::function<Status()>> pending_;
};

}  // namespace nyrda::errs
