// Tasks on reused threads.
//
// Go runs a function on a worker thread: an idle one when there is one, else
// a new one. A worker that finished its function waits up to kWorkerIdle for
// the next before it ends, so a steady load of short tasks (one per piece of
// every request) starts no threads at all, and an idle process keeps none.
// The number of workers is not limited: a task may block as long as it
// likes (an RPC, a pipe), and it never waits for a worker.
//
// A Task is the handle of one run: Join (or the destructor) waits until the
// function has returned and what it captured has been destroyed, exactly as
// joining a thread of its own would. When no worker is idle and no thread
// can be started, Go gives an error of class errs2::ErrThreadStart and the
// function (with its captures) is destroyed without having run.
//
// Workers are process-wide and never joined: they touch nothing but their
// own function and the worker list, which is never destroyed.
//
// Thread safety: Go may be called from any thread; a Task is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/errs/errs.h"

namespace nyrda::sync2 {

inline constexpr std::chrono::seconds kWorkerIdle{10};

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Join(); }

  // Waits for the function to return; nothing to wait for afterwards.
  void Join();
  bool Joinable() const { return done_ != nullptr; }

  struct Done;  // the run's completion, signalled by its worker
  explicit Task(std::shared_ptr<Done> done) : done_(std::move(done)) {}  // made by Go

 private:
  std::shared_ptr<Done> done_;
};

Result<Task> Go(std::move_only_function<void()> fn);

// Workers alive now (running a function or idle), for tests and monitoring.
size_t Workers();

}  // namespace nyrda::sync2
