// The process-wide monitoring registry.
//
// Each module owns one Scope, named after its path ("pkg/storage/ec"), made
// once and never destroyed:
//
//   static monitor::Scope& mon = monitor::Package("pkg/storage/ec");
//
// A public operation opens a task for its duration; the task counts calls,
// the currently running, successes, errors by class and durations, and
// carries a span in the context so that child tasks know their parent:
//
//   Result<Foo> Client::Put(Context ctx, ...) {
//     auto task = mon.Task(ctx, "Put");   // ctx now carries the task's span
//     ...
//     return task.Done(DoPut(ctx, ...));  // records the outcome, passes it on
//   }
//
// A task destroyed without Done counts as a success. Counters and value series
// are looked up by name once and then updated lock-free or under a short lock.
//
// Thread safety: everything here may be used from any thread. Scopes, tasks'
// function records, counters and series live until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

namespace nyrda::monitor {

using Clock = std::chrono::steady_clock;

class Scope;

// Per-function statistics.
struct FuncStats {
  int64_t calls = 0;                      // tasks started
  int64_t current = 0;                    // tasks running now
  int64_t successes = 0;                  // tasks that ended without error
  int64_t highwater = 0;                  // most tasks running at once
  std::map<std::string, int64_t> errors;  // error class text ("plain" for none) -> count
  // Durations of finished tasks, in seconds.
  int64_t duration_count = 0;
  double duration_sum = 0, duration_min = 0, duration_max = 0, duration_recent = 0;
};

class Func {
 public:
  Func(const Scope* scope, std::string name) : scope_(scope), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  const Scope& Owner() const { return *scope_; }
  FuncStats Stats() const;

  // Called by tasks.
  void Start();
  void Finish(Clock::duration d, const Error* err);

 private:
  const Scope* scope_;
  std::string name_;
  mutable sync::Mutex mu_;
  FuncStats stats_ NY_GUARDED_BY(mu_);
};

// A span: one running task, carried in the context.
struct Span {
  uint64_t id = 0;
  uint64_t parent_id = 0;  // 0 for a root
  const Func* func = nullptr;
  Clock::time_point start;
  std::chrono::system_clock::time_point wall_start;
};

// Receives every span start and finish (trace collection). Observers must be
// quick and thread-safe.
class SpanObserver {
 public:
  virtual ~SpanObserver() = default;
  virtual void Start(const Span& s) = 0;
  virtual void Finish(const Span& s, Clock::duration d, const Error* err) = 0;
};

class Task {
 public:
  Task(Task&&) noexcept;
  Task& operator=(Task&&) = delete;
  ~Task();

  // Records the outcome and passes it on.
  Status Done(Status s) {
    Finish(s ? nullptr : &s.error());
    return s;
  }
  template <typename T>
  Result<T> Done(Result<T> r) {
    Finish(r ? nullptr : &r.error());
    return r;
  }
  void Fail(const Error& e) { Finish(&e); }
  void Succeed() { Finish(nullptr); }

  const Span& GetSpan() const { return span_; }

 private:
  friend class Scope;
  Task(const Func* f, uint64_t parent);
  void Finish(const Error* err);
  Func* func_;
  Span span_;
  bool done_ = false;
};

class Counter {
 public:
  void Inc(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

struct SeriesStats {
  int64_t count = 0;
  double sum = 0, min = 0, max = 0, recent = 0;
};

class ValueSeries {
 public:
  void Observe(double v);
  SeriesStats Stats() const;

 private:
  mutable sync::Mutex mu_;
  SeriesStats s_ NY_GUARDED_BY(mu_);
};

class Scope {
 public:
  explicit Scope(std::string name) : name_(std::move(name)) {}
  Scope(const Scope&) = delete;
  const std::string& Name() const { return name_; }

  // Opens a task for the named function and puts its span into ctx.
  monitor::Task TaskFor(Context& ctx, std::string_view func);
  monitor::Task Task(Context& ctx, std::string_view func) { return TaskFor(ctx, func); }
  // A task without a context (no parent, nothing carried on).
  monitor::Task TaskNoContext(std::string_view func);

  Func& FuncNamed(std::string_view func);
  Counter& CounterNamed(std::string_view name);
  ValueSeries& Series(std::string_view name);

  // Snapshots for presentation.
  std::vector<const Func*> Funcs() const;
  std::vector<std::pair<std::string, const Counter*>> Counters() const;
  std::vector<std::pair<std::string, const ValueSeries*>> AllSeries() const;

 private:
  std::string name_;
  mutable sync::Mutex mu_;
  std::map<std::string, std::unique_ptr<Func>, std::less<>> funcs_ NY_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_ NY_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<ValueSeries>, std::less<>> series_ NY_GUARDED_BY(mu_);
};

// One flattened value for presentation and telemetry: scope, series name
// (function or counter/series name), field ("calls", "errors.<class>", ...).
struct Value {
  std::string scope;
  std::string name;
  std::string field;
  double value;
};

class Registry {
 public:
  static Registry& Default();

  Scope& Package(std::string_view name);
  std::vector<Scope*> Scopes() const;
  // Every current value, in scope, name and field order.
  std::vector<Value> Values() const;
  // Extra sources of values (process statistics, build information), walked
  // after the scopes. A source appends values.
  void AddSource(std::string scope, std::function<void(std::vector<Value>&)> source);

  void AddObserver(std::shared_ptr<SpanObserver> obs);
  void RemoveObserver(const SpanObserver* obs);
  std::vector<std::shared_ptr<SpanObserver>> Observers() const;

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, std::unique_ptr<Scope>, std::less<>> scopes_ NY_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::function<void(std::vector<Value>&)>>> sources_
      NY_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<SpanObserver>> observers_ NY_GUARDED_BY(mu_);
  std::atomic<bool> has_observers_{false};
  friend class Task;
};

// The default registry's scope of that name (created on first use).
inline Scope& Package(std::string_view name) { return Registry::Default().Package(name); }

// The span the context carries, or nullptr.
std::shared_ptr<const Span> CurrentSpan(const Context& ctx);

}  // namespace nyrda::monitor
