// The tasks of pending multipart uploads: each runs on a thread of its own.
// A task that ends joins the tasks that ended before it, and Start joins
// those that are left, so a finished thread's stack does not outlive the
// next task's end; the destructor joins every one that is left (the owner
// first makes them end).
//
// When the system refuses a thread, Start gives an error of class
// stream::ErrThread and runs nothing.
//
// Thread safety: Start may be called from any thread; the destructor must
// not race with Start.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3gw {

class UploadTasks {
 public:
  UploadTasks() = default;
  UploadTasks(const UploadTasks&) = delete;
  UploadTasks& operator=(const UploadTasks&) = delete;
  ~UploadTasks();

  Status Start(std::function<void()> fn) NY_EXCLUDES(mu_);
  // For tests: tasks not yet joined.
  size_t Count() const NY_EXCLUDES(mu_);

 private:
  struct Task {
    bool done = false;  // guarded by mu_
    std::jthread thread;
  };
  // Takes the ended tasks other than self out of the list.
  std::list<std::unique_ptr<Task>> takeEndedLocked(const Task* self) NY_REQUIRES(mu_);

  mutable sync::Mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_ NY_GUARDED_BY(mu_);
};

}  // namespace nyrda::s3gw
