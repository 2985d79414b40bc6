#include "internal/errs2/group.h"

#include "internal/errs2/thread.h"

namespace nyrda::errs2 {

void Group::Go(std::function<Status()> fn) {
  auto shared = std::make_shared<std::function<Status()>>(std::move(fn));
  auto run = [this, shared] {
    Status st = (*shared)();
    if (!st) {
      std::lock_guard<std::mutex> lk(mu_);
      errors_.push_back(st.error());
    }
  };
  std::unique_lock<std::mutex> g(mu_);
  auto task = StartThread(run);
  if (task) {
    tasks_.push_back(std::move(*task));
    return;
  }
  g.unlock();
  run();  // no thread: the work is done here
}

std::vector<Error> Group::Wait() {
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (tasks_.empty()) return errors_;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
}

}  // namespace nyrda::errs2
