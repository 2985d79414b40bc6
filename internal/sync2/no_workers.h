// For tests: runs a function where no task can be had, as when the process
// is at its thread limit: on a thread that can start no threads
// (errs2::RunWithoutThreadStarts), with every idle worker held busy until
// the function has returned. False when that could not be arranged.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/errs2/no_threads.h"
#include "internal/sync2/workers.h"

namespace nyrda::sync2 {

inline bool RunWithoutWorkers(const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool exhausted = false;
  bool ran = errs2::RunWithoutThreadStarts([&] {
    std::vector<Task> held;
    for (int i = 0; i < 1000000; i++) {
      auto t = Go([&] {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return release; });
      });
      if (!t) {
        exhausted = true;
        break;
      }
      held.push_back(std::move(*t));
    }
    if (exhausted) fn();
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
  });
  return ran && exhausted;
}

}  // namespace nyrda::sync2
