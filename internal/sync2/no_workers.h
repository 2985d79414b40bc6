// For tests: runs a function where no task can be had, as when the process
// is at its thread limit: on a thread that can start no threads
// (errs2::RunWithoutThreadStarts), with every idle worker held busy until
// the function has returned. False when that could not be arranged.
#pragma once

#include <functional>
#include <vector>

#include "internal/errs2/no_threads.h"
#include "internal/sync2/workers.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::sync2 {

inline bool RunWithoutWorkers(const std::function<void()>& fn) {
  sync::Mutex mu;
  sync::CondVar cv;
  bool release = false;  // guarded by mu (a local, which the analysis cannot annotate)
  bool exhausted = false;
  bool ran = errs2::RunWithoutThreadStarts([&] {
    std::vector<Task> held;
    for (int i = 0; i < 1000000; i++) {
      auto t = Go([&] {
        sync::UniqueLock lock(mu);
        cv.Wait(lock, [&] { return release; });
      });
      if (!t) {
        exhausted = true;
        break;
      }
      held.push_back(std::move(*t));
    }
    if (exhausted) fn();
    {
      sync::MutexLock lock(mu);
      release = true;
    }
    cv.NotifyAll();
  });
  return ran && exhausted;
}

}  // namespace nyrda::sync2
