// Contexts: cancellation, deadlines and request-scoped values.
//
// A Context is a cheap handle; copies share the same cancellation state.
// Children made with WithCancel/WithTimeout/WithDeadline end when their parent
// ends (with the parent's error), when their cancel function is called
// ("context canceled") or when their deadline passes ("context deadline
// exceeded"). A blocking call that a context is meant to stop registers a
// callback with OnDone (for example to TryCancel() an RPC or shutdown() a
// socket) or waits with WaitFor/WaitUntilDone.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/errs/errs.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::context {

using Clock = std::chrono::steady_clock;

// Sentinels, compared by identity.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct State;
struct ValueNode;
}  // namespace detail

// Unregisters an OnDone callback when destroyed (unless Release()d).
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  ~Registration();
  // Removes the callback if it has not run yet; returns true if it was removed.
  bool Stop();
  // Keeps the callback registered for the life of the context.
  void Release();

 private:
  friend class Context;
  Registration(std::weak_ptr<detail::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never canceled, no deadline, no values.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Ok while running; Canceled() or DeadlineExceeded() (or the parent's error) after.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends: at once on this thread if it already
  // has, else on the thread that ends it. Callbacks must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or the duration passes; true when ended.
  bool WaitFor(Clock::duration d) const;
  void WaitUntilDone() const;

  // Request-scoped values keyed by the address of a static object.
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;
  template <typename T>
  std::shared_ptr<const T> Value(const void* key) const {
    return std::static_pointer_cast<const T>(RawValue(key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  Context(std::shared_ptr<detail::State> s, std::shared_ptr<const detail::ValueNode> v)
      : state_(std::move(s)), values_(std::move(v)) {}
  std::shared_ptr<const void> RawValue(const void* key) const;

  std::shared_ptr<detail::State> state_;
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for d unless the context ends first; returns the context's error then.
Status Sleep(const Context& ctx, Clock::duration d);

// Waits on cv (with lock held on mu) until pred() holds or the context ends.
// Returns ok when pred() holds, the context's error otherwise.
template <typename Pred>
Status WaitCondition(const Context& ctx, std::condition_variable& cv,
                     std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return Ok();
  auto reg = ctx.OnDone([&cv, m = lock.mutex()] {
    std::lock_guard<std::mutex> g(*m);
    cv.notify_all();
  });
  while (!pred()) {
    if (ctx.Done()) return ctx.Err();
    cv.wait(lock);
  }
  return Ok();
}

// The same with the annotated lock types: waits on cv with lock held on mu.
// pred is called with mu held, so it may say NY_REQUIRES(mu) itself; the
// analysis checks that the caller holds mu.
template <typename Pred>
Status WaitCondition(const Context& ctx, sync::CondVar& cv, sync::UniqueLock& lock, sync::Mutex& mu,
                     Pred pred) NY_REQUIRES(mu) NY_NO_THREAD_SAFETY_ANALYSIS {
  if (pred()) return Ok();
  auto reg = ctx.OnDone([&cv, &mu] {
    sync::MutexLock g(mu);
    cv.NotifyAll();
  });
  while (!pred()) {
    if (ctx.Done()) return ctx.Err();
    cv.Wait(lock);
  }
  return Ok();
}

}  // namespace nyrda::context

namespace nyrda {
using context::Context;
}
