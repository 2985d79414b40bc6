#include "internal/sync2/workers.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/errs2/thread.h"

namespace nyrda::sync2 {

struct Task::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

namespace {

struct Worker {
  std::condition_variable cv;
  std::move_only_function<void()> job;  // guarded by the pool's mutex
};

class Pool {
 public:
  Result<Task> Go(std::move_only_function<void()> fn) {
    auto done = std::make_shared<Task::Done>();
    // Runs fn, lets it go (its captures with it), then tells the joiner.
    auto job = [fn = std::move(fn), done]() mutable {
      fn();
      fn = nullptr;
      {
        std::lock_guard<std::mutex> g(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    };
    std::unique_lock<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
      return Task(std::move(done));
    }
    auto w = std::make_shared<Worker>();
    w->job = std::move(job);
    live_++;
    lk.unlock();
    auto th = errs2::StartThread([this, w] { run(w); });
    if (!th) {
      std::move_only_function<void()> dropped;
      {
        std::lock_guard<std::mutex> g(mu_);
        live_--;
        dropped = std::move(w->job);
      }
      return std::unexpected(th.error());  // dropped goes here, unlocked
    }
    th->detach();
    return Task(std::move(done));
  }

  size_t Live() {
    std::lock_guard<std::mutex> g(mu_);
    return live_;
  }

 private:
  void run(const std::shared_ptr<Worker>& w) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (!w->job) {
        if (w->cv.wait_for(lk, kWorkerIdle) == std::cv_status::timeout && !w->job) {
          std::erase(idle_, w.get());
          live_--;
          return;
        }
      }
      std::move_only_function<void()> job = std::move(w->job);
      w->job = nullptr;
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
      idle_.push_back(w.get());
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;  // waiting for a job, most recently idle last
  size_t live_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: workers outlive main
  return *p;
}

}  // namespace

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    done_ = std::move(other.done_);
  }
  return *this;
}

void Task::Join() {
  if (!done_) return;
  {
    std::unique_lock<std::mutex> lk(done_->mu);
    done_->cv.wait(lk, [&] { return done_->done; });
  }
  done_.reset();
}

Result<Task> Go(std::move_only_function<void()> fn) { return pool().Go(std::move(fn)); }

size_t Workers() { return pool().Live(); }

}  // namespace nyrda::sync2
