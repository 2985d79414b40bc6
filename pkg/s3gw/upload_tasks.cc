#include "pkg/s3gw/upload_tasks.h"

#include "pkg/stream/thread.h"

namespace nyrda::s3gw {

UploadTasks::~UploadTasks() {
  std::list<std::unique_ptr<Task>> left;
  {
    sync::MutexLock g(mu_);
    left.swap(tasks_);
  }
  for (auto& t : left) {
    if (t->thread.joinable()) t->thread.join();
  }
}

std::list<std::unique_ptr<UploadTasks::Task>> UploadTasks::takeEndedLocked(const Task* self) {
  std::list<std::unique_ptr<Task>> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->done && it->get() != self) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  return ended;
}

Status UploadTasks::Start(std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> ended;
  Status started = Ok();
  {
    sync::MutexLock g(mu_);
    ended = takeEndedLocked(nullptr);
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    // The thread may end before it is stored: it only marks itself done
    // under the lock held here.
    auto thread = stream::StartThread([this, t, fn = std::move(fn)] {
      fn();
      std::list<std::unique_ptr<Task>> before;
      {
        sync::MutexLock g(mu_);
        t->done = true;
        // A task is taken out only by another one that marks itself done
        // after it, so no two tasks join each other.
        before = takeEndedLocked(t);
      }
      for (auto& b : before) b->thread.join();
    });
    if (thread) {
      t->thread = std::move(*thread);
      tasks_.push_back(std::move(task));
    } else {
      started = Unexpected(thread.error());
    }
  }
  for (auto& t : ended) t->thread.join();
  return started;
}

size_t UploadTasks::Count() const {
  sync::MutexLock g(mu_);
  return tasks_.size();
}

}  // namespace nyrda::s3gw
