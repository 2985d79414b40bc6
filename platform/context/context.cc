/*
 * Implements cancellation as a tree of shared State objects. WithCancel registers a callback in
 * the parent that ends the child, so State::End passes an error down the tree on the thread that
 * called it. Deadlines are queued on one timer thread, which calls the same End. A child owns its
 * parent, while the parent and the timer reach the child through weak pointers, so no ownership
 * cycle arises. Values sit in a separate list that does not affect cancellation.
 */
#include "platform/context/context.h"

#include <map>
#include <thread>
#include <vector>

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

// mu guards err, deadline, next_id and callbacks. err is set once and then stays; from that point
// OnDone stores no more callbacks but runs them at once.
struct State : std::enable_shared_from_this<State> {
  // Set only on the root, before anyone else can see it, and therefore read without mu.
  bool never_done = false;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Starts at 1 because a Registration uses id 0 to mean that nothing is registered.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parent_reg;  // our callback in the parent
  // A child keeps its ancestors alive, so that a deadline or cancellation
  // further up still reaches it when nobody else holds the middle contexts.
  std::shared_ptr<State> parent;

  void End(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> g(mu);
      if (err) return;
      err = e;
      // The callbacks are taken out and run after mu is released, because they may call methods of
      // this context that lock mu again. The one from WithCancel does so to read err.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // Takes the child's entry out of a parent that is still running; otherwise every finished
    // child would leave a callback there.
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
      std::lock_guard<std::mutex> g(mu_);
      queue_.emplace(when, std::move(s));
    }
    // Wakes the loop even from a timed wait, as the new deadline may be earlier than the one it
    // waits for.
    cv_.notify_one();
  }

 private:
  Timer() {
    std::thread([this] { Loop(); }).detach();  // process-lifetime worker
  }
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // Each wake starts again from the head of the queue, since an earlier entry may have arrived
      // or the wake may be spurious.
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      // End runs callbacks of other code, and one that creates a context with a deadline would
      // lock mu_ in Add, so the lock must not be held here.
      lock.unlock();
      s->End(DeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> queue_;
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

// False can also mean that End has already taken the callback, which may still be running on
// another thread; Stop does not wait for it.
bool Registration::Stop() {
  if (id_ == 0) return false;
  auto s = state_.lock();
  uint64_t id = std::exchange(id_, 0);
  if (!s) return false;
  std::lock_guard<std::mutex> g(s->mu);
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
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err.has_value();
}

Status Context::Err() const {
  if (state_->never_done) return Ok();
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->err) return std::unexpected(*state_->err);
  return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (state_->never_done) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_done) return Registration();
  // Checking err and storing fn under one lock leaves no gap: End either finds the callback in the
  // map or has already set err.
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->err) {
    lock.unlock();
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
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

void Context::WaitUntilDone() const {
  if (state_->never_done) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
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
  {
    std::lock_guard<std::mutex> g(parent.state_->mu);
    s->deadline = parent.state_->never_done ? std::nullopt : parent.state_->deadline;
  }
  std::weak_ptr<State> weak = s;
  // If the parent has already ended, OnDone runs this before it returns, and it locks both states'
  // mutexes, so neither may be held here.
  auto reg = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    std::optional<Error> e;
    if (p) {
      std::lock_guard<std::mutex> g(p->mu);
      e = p->err;
    }
    // Passing on the parent's own error lets a deadline further up show as DeadlineExceeded in
    // every descendant.
    child->End(e ? *e : Canceled());
  });
  {
    std::lock_guard<std::mutex> g(s->mu);
    // If err is set, End has run or is running and uses parent_reg without the lock, so the field
    // is left alone and reg unregisters itself on return.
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
    std::lock_guard<std::mutex> g(ctx.state_->mu);
    // The inherited deadline comes first, so the parent's end covers this child and no timer entry
    // is needed. With 1h on the parent and 2h asked for, 1h stays.
    if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) return {ctx, cancel};
    ctx.state_->deadline = deadline;
  }
  // A deadline already past ends the context on this thread, so the caller receives it done
  // without waiting for the timer.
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
