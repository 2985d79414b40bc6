/*
 * Runs each function on its own thread, collects failures under one mutex, and joins in rounds
 * until no tasks remain, because a running task may add more.
 */
#include "internal/errs2/group.h"

namespace nyrda::errs2 {

void Group::Go(std::function<Status()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  tasks_.emplace_back([this, fn = std::move(fn)] {
    Status st = fn();
    if (!st) {
      std::lock_guard<std::mutex> lk(mu_);
      errors_.push_back(st.error());
    }
  });
}

std::vector<Error> Group::Wait() {
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (tasks_.empty()) return errors_;
      tasks.swap(tasks_);
    }
    // Joined without the lock, which a task needs to record its error or to call Go.
    for (auto& t : tasks) t.join();
  }
}

}  // namespace nyrda::errs2
