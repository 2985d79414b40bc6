// The tasks of pending multipart uploads: each runs on a thread of its own,
// finished threads are joined when the next task starts, and the destructor
// joins every one that is left (the owner first makes them end).
//
// Thread safety: Start may be called from any thread; the destructor must
// not race with Start.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace nyrda::s3gw {

class UploadTasks {
 public:
  UploadTasks() = default;
  UploadTasks(const UploadTasks&) = delete;
  UploadTasks& operator=(const UploadTasks&) = delete;
  ~UploadTasks();

  void Start(std::function<void()> fn);
  // For tests: tasks not yet joined.
  size_t Count() const;

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace nyrda::s3gw
