/*
 * Keeps one thread per task in a list guarded by mu_, and takes threads off that list before
 * joining them, so no join happens with the lock held.
 */
#include "pkg/s3gw/upload_tasks.h"

namespace nyrda::s3gw {

UploadTasks::~UploadTasks() {
  std::list<std::unique_ptr<Task>> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    left.swap(tasks_);
  }
  for (auto& t : left) t->thread.join();
}

void UploadTasks::Start(std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken first, because splice moves the node into the other list.
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    tasks_.push_back(std::move(task));
    // Assigned while mu_ is held, so another Start cannot see done and join before the thread is
    // in place.
    t->thread = std::jthread([t, fn = std::move(fn)] {
      fn();
      t->done.store(true);
    });
  }
  for (auto& t : finished) t->thread.join();
}

size_t UploadTasks::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

}  // namespace nyrda::s3gw
