// For death tests of code that starts threads: limits the address space of
// the (child) process to what it maps now plus a little headroom, so that
// the next thread's stack does not fit and the system refuses the thread
// (std::system_error "Resource temporarily unavailable"), as it does for a
// gateway that reached its limits under load.
//
//   EXPECT_EXIT({ ThreadLimit limit; ...; _exit(ok ? 0 : 1); },
//               ::testing::ExitedWithCode(0), "");
//
// The C library keeps the stacks of ended threads for new ones, which need
// no new mapping; the limit first takes those with parked threads of its
// own, which it lets go when lifted.
//
// Thread safety: for the test's own thread; the limit is the process's.
#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nyrda::stream {

class ThreadLimit {
 public:
  explicit ThreadLimit(size_t headroom = size_t{4} << 20) {
    for (int i = 0; i < 32; i++) {
      parked_.emplace_back([this] {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return lifted_; });
      });
    }
    getrlimit(RLIMIT_AS, &old_);
    rlimit now = old_;
    now.rlim_cur = mapped() + headroom;
    setrlimit(RLIMIT_AS, &now);
  }
  ~ThreadLimit() { Lift(); }
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  // Gives the process its address space back.
  void Lift() {
    setrlimit(RLIMIT_AS, &old_);
    {
      std::lock_guard<std::mutex> g(mu_);
      lifted_ = true;
    }
    cv_.notify_all();
    parked_.clear();
  }

 private:
  // The bytes the process maps now (VmSize).
  static size_t mapped() {
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t kb = 0;
    while (status >> key) {
      if (key == "VmSize:") {
        status >> kb;
        break;
      }
    }
    return kb * 1024;
  }

  rlimit old_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool lifted_ = false;
  std::vector<std::jthread> parked_;  // last: joined before the rest goes
};

}  // namespace nyrda::stream
