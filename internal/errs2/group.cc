/*
 * Runs each function on its own thread, or on the caller when none can be started, and gathers the
 * failures under one mutex.
 */
#include "internal/errs2/group.h"

#include "internal/errs2/thread.h"

namespace nyrda::errs2 {

void Group::Go(std::function<Status()> fn) {
  // Copies of run share one function object, so it can still be called here after a failed
  // StartThread.
  auto shared = std::make_shared<std::function<Status()>>(std::move(fn));
  auto run = [this, shared] {
    Status st = (*shared)();
    if (!st) {
      sync::MutexLock lock(mu_);
      errors_.push_back(st.error());
    }
  };
  sync::UniqueLock lock(mu_);
  auto task = StartThread(run);
  if (task) {
    tasks_.push_back(std::move(*task));
    return;
  }
  // run locks mu_ to record a failure, and the function may itself call Go.
  lock.Unlock();
  run();  // no thread: the work is done here
}

std::vector<Error> Group::Wait() {
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      sync::MutexLock lock(mu_);
      if (tasks_.empty()) return errors_;
      tasks.swap(tasks_);
    }
    // Joined without the lock, which running tasks need to finish; the loop then picks up tasks
    // they started.
    for (auto& t : tasks) t.join();
  }
}

}  // namespace nyrda::errs2
