// A group of tasks whose errors are collected.
//
// Go starts a function on a task of its own; Wait waits for every task started
// so far and gives the non-empty errors in the order they were collected. The
// destructor waits too, so no task outlives its group. When no thread can be
// started (thread.h), Go runs the function on the calling thread instead, so
// its work is still done and its error collected: a function given to Go must
// not wait for another function of the same group.
//
// Thread safety: Go and Wait may be called from any thread.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

namespace nyrda::errs2 {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { Wait(); }

  void Go(std::function<Status()> fn) NY_EXCLUDES(mu_);
  std::vector<Error> Wait() NY_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  std::vector<Error> errors_ NY_GUARDED_BY(mu_);
  std::vector<std::jthread> tasks_ NY_GUARDED_BY(mu_);
};

}  // namespace nyrda::errs2
