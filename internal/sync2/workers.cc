#include "internal/sync2/workers.h"

#include <chrono>
#include <vector>

#include "internal/errs2/thread.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::sync2 {

struct Task::Done {
  sync::Mutex mu;
  sync::CondVar cv;
  bool done NY_GUARDED_BY(mu) = false;
};

namespace {

struct Worker {
  sync::CondVar cv;
  // Guarded by the pool's mutex (a lock of another object, which the
  // analysis cannot name here).
  std::move_only_function<void()> job;
};

class Pool {
 public:
  Result<Task> Go(std::move_only_function<void()> fn) NY_EXCLUDES(mu_) {
    auto done = std::make_shared<Task::Done>();
    // Runs fn, lets it go (its captures with it), then tells the joiner.
    auto job = [fn = std::move(fn), done]() mutable {
      fn();
      fn = nullptr;
      {
        sync::MutexLock lock(done->mu);
        done->done = true;
      }
      done->cv.NotifyAll();
    };
    sync::UniqueLock lk(mu_);
    if (!idle_.empty()) {
      std::shared_ptr<Worker> w = std::move(idle_.back());
      idle_.pop_back();
      w->job = std::move(job);
      // Woken after the unlock, the worker takes the mutex at once instead
      // of waking only to wait for it; w stays alive until the notify.
      lk.Unlock();
      w->cv.NotifyOne();
      return Task(std::move(done));
    }
    auto w = std::make_shared<Worker>();
    w->job = std::move(job);
    live_++;
    lk.Unlock();
    auto th = errs2::StartThread([this, w] { run(w); });
    if (!th) {
      std::move_only_function<void()> dropped;
      {
        sync::MutexLock lock(mu_);
        live_--;
        dropped = std::move(w->job);
      }
      return std::unexpected(th.error());  // dropped goes here, unlocked
    }
    th->detach();
    return Task(std::move(done));
  }

  size_t Live() NY_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return live_;
  }

 private:
  void run(const std::shared_ptr<Worker>& w) NY_EXCLUDES(mu_) {
    sync::UniqueLock lk(mu_);
    for (;;) {
      while (!w->job) {
        if (w->cv.WaitUntil(lk, std::chrono::steady_clock::now() + kWorkerIdle) ==
                std::cv_status::timeout &&
            !w->job) {
          std::erase(idle_, w);
          live_--;
          return;
        }
      }
      std::move_only_function<void()> job = std::move(w->job);
      w->job = nullptr;
      lk.Unlock();
      job();
      job = nullptr;
      lk.Lock();
      idle_.push_back(w);
    }
  }

  sync::Mutex mu_;
  // Waiting for a job, most recently idle last.
  std::vector<std::shared_ptr<Worker>> idle_ NY_GUARDED_BY(mu_);
  size_t live_ NY_GUARDED_BY(mu_) = 0;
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
    sync::UniqueLock lock(done_->mu);
    done_->cv.Wait(lock, [&]() NY_REQUIRES(done_->mu) { return done_->done; });
  }
  done_.reset();
}

Result<Task> Go(std::move_only_function<void()> fn) { return pool().Go(std::move(fn)); }

size_t Workers() { return pool().Live(); }

}  // namespace nyrda::sync2
