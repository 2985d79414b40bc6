#include "platform/context/context.h"

#include <map>
#include <thread>
#include <vector>

#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::context {

const Error& Canceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}
const Error& DeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

namespace detail {

// A link in a list with the newest value first. Derived contexts share the tail, so adding a value
// never changes what the parent sees.
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

struct State : std::enable_shared_from_this<State> {
  bool never_done = false;  // set before the state is shared, then read only
  sync::Mutex mu;
  sync::CondVar cv;
  std::optional<Error> err NY_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline NY_GUARDED_BY(mu);
  uint64_t next_id NY_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks NY_GUARDED_BY(mu);
  // Our callback in the parent: set under mu only while err is unset, and
  // stopped by End once err is set, so End reads it without the lock.
  Registration parent_reg;
  // A child keeps its ancestors alive, so that a deadline or cancellation
  // further up still reaches it when nobody else holds the middle contexts.
  std::shared_ptr<State> parent;

  void End(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      sync::MutexLock g(mu);
      if (err) return;
      err = e;
      run.swap(callbacks);
    }
    cv.NotifyAll();
    for (auto& [id, fn] : run) fn();
    parent_reg.Stop();
  }
};

// One process-wide timer thread that ends contexts at their deadlines. It is
// never destroyed, so no static destructor races it.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<State> s) {
    {
      sync::MutexLock g(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.NotifyOne();
  }

 private:
  Timer() {
    std::thread([this] { Loop(); }).detach();  // process-lifetime worker
  }
  void Loop() NY_EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        (void)cv_.WaitUntil(lock, it->first);  // woken or timed out, the loop looks again
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      lock.Unlock();
      s->End(DeadlineExceeded());
      lock.Lock();
    }
  }
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> queue_ NY_GUARDED_BY(mu_);
};

}  // namespace detail

using detail::State;

namespace {
// Durations beyond a century are treated as a century, so that now + d
// cannot overflow the clock's representation.
Clock::duration Clamp(Clock::duration d) {
  // Only the upper end is limited. A negative duration passes unchanged and gives WithTimeout a
  // deadline in the past.
  constexpr Clock::duration kMax = std::chrono::hours(24 * 365 * 100);
  return d > kMax ? kMax : d;
}
}  // namespace

Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Drops the callback held so far, which would otherwise stay registered with no handle to
    // remove it.
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
Registration::~Registration() { Stop(); }

bool Registration::Stop() {
  if (id_ == 0) return false;
  auto s = state_.lock();
  uint64_t id = std::exchange(id_, 0);
  if (!s) return false;
  sync::MutexLock g(s->mu);
  return s->callbacks.erase(id) > 0;
}

void Registration::Release() {
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static State* root = [] {
    auto* s = new State();
    s->never_done = true;
    return s;
  }();
  // Non-owning handle to the immortal root state.
  return Context(std::shared_ptr<State>(std::shared_ptr<State>(), root), nullptr);
}

bool Context::Done() const {
  if (state_->never_done) return false;
  sync::MutexLock g(state_->mu);
  return state_->err.has_value();
}

Status Context::Err() const {
  if (state_->never_done) return Ok();
  sync::MutexLock g(state_->mu);
  if (state_->err) return std::unexpected(*state_->err);
  return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (state_->never_done) return std::nullopt;
  sync::MutexLock g(state_->mu);
  return state_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_done) return Registration();
  sync::UniqueLock lock(state_->mu);
  if (state_->err) {
    lock.Unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

bool Context::WaitFor(Clock::duration d) const {
  d = Clamp(d);
  if (state_->never_done) {
    std::this_thread::sleep_for(d);
    return false;
  }
  sync::UniqueLock lock(state_->mu);
  return state_->cv.WaitFor(lock, d,
                            [&]() NY_REQUIRES(state_->mu) { return state_->err.has_value(); });
}

void Context::WaitUntilDone() const {
  if (state_->never_done) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  sync::UniqueLock lock(state_->mu);
  state_->cv.Wait(lock, [&]() NY_REQUIRES(state_->mu) { return state_->err.has_value(); });
}

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  auto node =
      std::make_shared<detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
  return Context(state_, std::move(node));
}

std::shared_ptr<const void> Context::RawValue(const void* key) const {
  // Searches from the newest value back, so a later value hides an earlier one with the same key
  // address.
  for (auto* n = values_.get(); n != nullptr; n = n->next.get())
    if (n->key == key) return n->value;
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (!parent.state_->never_done) s->parent = parent.state_;
  if (!parent.state_->never_done) {
    std::optional<Clock::time_point> deadline;
    {
      sync::MutexLock g(parent.state_->mu);
      deadline = parent.state_->deadline;
    }
    // s is not shared yet; the lock costs nothing and keeps the rule simple.
    sync::MutexLock g(s->mu);
    s->deadline = deadline;
  }
  std::weak_ptr<State> weak = s;
  auto reg = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    std::optional<Error> e;
    if (p) {
      sync::MutexLock g(p->mu);
      e = p->err;
    }
    child->End(e ? *e : Canceled());
  });
  {
    sync::MutexLock g(s->mu);
    if (!s->err) s->parent_reg = std::move(reg);
  }
  Context ctx(s, parent.values_);
  // The cancel function holds the state: cancelling must reach every
  // descendant even when the caller kept only the cancel function.
  CancelFunc cancel = [s] { s->End(Canceled()); };
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    sync::MutexLock g(ctx.state_->mu);
    if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) return {ctx, cancel};
    ctx.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    ctx.state_->End(DeadlineExceeded());
  } else {
    detail::Timer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + Clamp(timeout));
}

Status Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace nyrda::context
