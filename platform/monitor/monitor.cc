/*
 * Counts tasks and observed values under named scopes and flattens them into one list for
 * presentation. A task takes a span id, updates its function's record when it starts and when it
 * finishes, and reports both moments to the default registry's observers; the context hands its
 * span on to child tasks. Lookups create an entry on first use and return references that stay
 * valid, because the maps own entries through unique_ptr and nothing here erases one. Snapshots
 * are copied out under the owner's mutex, so callers read them without holding a lock.
 */
#include "platform/monitor/monitor.h"

#include <algorithm>

namespace nyrda::monitor {

namespace {
// Starts at 1 because parent id 0 marks a root. Relaxed order is enough, since ids need only be
// unique.
std::atomic<uint64_t> g_next_span{1};
// Its address is the context key under which TaskFor stores a span and CurrentSpan finds it.
const int kSpanKey = 0;

// The error's own class takes precedence over those of its parts, and the fallback name gives an
// unclassed failure a key to be counted under.
std::string ErrorName(const Error& e) {
  if (const ErrorClass* c = e.Class()) return std::string(c->Text());
  // Combined errors: the first classed part names them.
  for (const auto& p : e.Parts())
    if (const ErrorClass* c = p.Class()) return std::string(c->Text());
  return "plain";
}
}  // namespace

FuncStats Func::Stats() const {
  sync::MutexLock g(mu_);
  return stats_;
}

void Func::Start() {
  sync::MutexLock g(mu_);
  stats_.calls++;
  stats_.current++;
  // Taken after the increment so that the new task is included: with 2 running and a highwater of
  // 2, a third start makes it 3.
  stats_.highwater = std::max(stats_.highwater, stats_.current);
}

// Moves one task from current to successes or to an error count under a single lock, so in every
// snapshot calls equals current plus successes plus the sum of the error counts.
void Func::Finish(Clock::duration d, const Error* err) {
  double secs = std::chrono::duration<double>(d).count();
  sync::MutexLock g(mu_);
  stats_.current--;
  if (err == nullptr) {
    stats_.successes++;
  } else {
    stats_.errors[ErrorName(*err)]++;
  }
  // The first duration sets both bounds. Compared with the initial 0 instead, tasks of 2 s and 3 s
  // would report a minimum of 0.
  if (stats_.duration_count == 0) {
    stats_.duration_min = stats_.duration_max = secs;
  } else {
    stats_.duration_min = std::min(stats_.duration_min, secs);
    stats_.duration_max = std::max(stats_.duration_max, secs);
  }
  stats_.duration_count++;
  stats_.duration_sum += secs;
  stats_.duration_recent = secs;
}

Task::Task(const Func* f, uint64_t parent) : func_(const_cast<Func*>(f)) {
  span_.id = g_next_span.fetch_add(1, std::memory_order_relaxed);
  span_.parent_id = parent;
  span_.func = f;
  span_.start = Clock::now();
  span_.wall_start = std::chrono::system_clock::now();
  func_->Start();
  auto& reg = Registry::Default();
  // The flag spares tasks the registry mutex and a list copy while nobody observes. Observers are
  // called from the copy with that mutex released, so one that is being removed may still receive
  // a call; the copied shared_ptr keeps it alive until then.
  if (reg.has_observers_.load(std::memory_order_acquire))
    for (const auto& o : reg.Observers()) o->Start(span_);
}

// Marking the source as done keeps its destructor from recording a second finish, which would
// lower current twice for one start.
Task::Task(Task&& o) noexcept : func_(o.func_), span_(o.span_), done_(o.done_) { o.done_ = true; }

Task::~Task() {
  if (!done_) Finish(nullptr);
}

void Task::Finish(const Error* err) {
  // The first outcome wins. A later Done, Fail or Succeed, and the destructor after any of them,
  // change nothing.
  if (done_) return;
  done_ = true;
  auto d = Clock::now() - span_.start;
  func_->Finish(d, err);
  auto& reg = Registry::Default();
  if (reg.has_observers_.load(std::memory_order_acquire))
    for (const auto& o : reg.Observers()) o->Finish(span_, d, err);
}

void ValueSeries::Observe(double v) {
  sync::MutexLock g(mu_);
  if (s_.count == 0) {
    s_.min = s_.max = v;
  } else {
    s_.min = std::min(s_.min, v);
    s_.max = std::max(s_.max, v);
  }
  s_.count++;
  s_.sum += v;
  s_.recent = v;
}

SeriesStats ValueSeries::Stats() const {
  sync::MutexLock g(mu_);
  return s_;
}

Func& Scope::FuncNamed(std::string_view func) {
  sync::MutexLock g(mu_);
  // The maps compare with std::less<>, so the search works on the string_view and a std::string is
  // built only for a new name.
  auto it = funcs_.find(func);
  if (it == funcs_.end())
    it = funcs_.emplace(std::string(func), std::make_unique<Func>(this, std::string(func))).first;
  return *it->second;
}

Counter& Scope::CounterNamed(std::string_view name) {
  sync::MutexLock g(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end())
    it = counters_.emplace(std::string(name), std::make_unique<Counter>()).first;
  return *it->second;
}

ValueSeries& Scope::Series(std::string_view name) {
  sync::MutexLock g(mu_);
  auto it = series_.find(name);
  if (it == series_.end())
    it = series_.emplace(std::string(name), std::make_unique<ValueSeries>()).first;
  return *it->second;
}

// The parent is read before ctx is replaced, so it is the span the caller's context carried.
// Because ctx changes in place, a second task opened on the same ctx becomes a child of the first;
// siblings need separate copies of the parent's context.
Task Scope::TaskFor(Context& ctx, std::string_view func) {
  auto parent = CurrentSpan(ctx);
  monitor::Task t(&FuncNamed(func), parent ? parent->id : 0);
  // The context owns a copy of the span, so it stays readable after the task has been moved or
  // destroyed.
  ctx = ctx.WithValue(&kSpanKey, std::make_shared<const Span>(t.GetSpan()));
  return t;
}

Task Scope::TaskNoContext(std::string_view func) { return monitor::Task(&FuncNamed(func), 0); }

std::vector<const Func*> Scope::Funcs() const {
  sync::MutexLock g(mu_);
  std::vector<const Func*> out;
  for (const auto& [k, v] : funcs_) out.push_back(v.get());
  return out;
}

std::vector<std::pair<std::string, const Counter*>> Scope::Counters() const {
  sync::MutexLock g(mu_);
  std::vector<std::pair<std::string, const Counter*>> out;
  for (const auto& [k, v] : counters_) out.emplace_back(k, v.get());
  return out;
}

std::vector<std::pair<std::string, const ValueSeries*>> Scope::AllSeries() const {
  sync::MutexLock g(mu_);
  std::vector<std::pair<std::string, const ValueSeries*>> out;
  for (const auto& [k, v] : series_) out.emplace_back(k, v.get());
  return out;
}

Registry& Registry::Default() {
  // Never deleted, so threads and static destructors still running at exit can use it.
  static Registry* r = new Registry();
  return *r;
}

Scope& Registry::Package(std::string_view name) {
  sync::MutexLock g(mu_);
  auto it = scopes_.find(name);
  if (it == scopes_.end())
    it = scopes_.emplace(std::string(name), std::make_unique<Scope>(std::string(name))).first;
  return *it->second;
}

std::vector<Scope*> Registry::Scopes() const {
  sync::MutexLock g(mu_);
  std::vector<Scope*> out;
  for (const auto& [k, v] : scopes_) out.push_back(v.get());
  return out;
}

void Registry::AddSource(std::string scope, std::function<void(std::vector<Value>&)> source) {
  sync::MutexLock g(mu_);
  sources_.emplace_back(std::move(scope), std::move(source));
}

// Locks are taken one after another, not all at once: the figures of one function belong together,
// but those of different functions may be from slightly different moments.
std::vector<Value> Registry::Values() const {
  std::vector<Value> out;
  for (const Scope* s : Scopes()) {
    for (const Func* f : s->Funcs()) {
      FuncStats st = f->Stats();
      auto add = [&](std::string field, double v) {
        out.push_back({s->Name(), f->Name(), std::move(field), v});
      };
      add("calls", static_cast<double>(st.calls));
      add("current", static_cast<double>(st.current));
      add("highwater", static_cast<double>(st.highwater));
      add("successes", static_cast<double>(st.successes));
      for (const auto& [cls, n] : st.errors) add("errors." + cls, static_cast<double>(n));
      add("duration.count", static_cast<double>(st.duration_count));
      add("duration.sum", st.duration_sum);
      add("duration.min", st.duration_min);
      add("duration.max", st.duration_max);
      add("duration.recent", st.duration_recent);
    }
    for (const auto& [name, c] : s->Counters())
      out.push_back({s->Name(), name, "value", static_cast<double>(c->Value())});
    for (const auto& [name, vs] : s->AllSeries()) {
      SeriesStats st = vs->Stats();
      out.push_back({s->Name(), name, "count", static_cast<double>(st.count)});
      out.push_back({s->Name(), name, "sum", st.sum});
      out.push_back({s->Name(), name, "min", st.min});
      out.push_back({s->Name(), name, "max", st.max});
      out.push_back({s->Name(), name, "recent", st.recent});
    }
  }
  std::vector<std::pair<std::string, std::function<void(std::vector<Value>&)>>> sources;
  {
    // Sources run from a copy with mu_ released, so a slow one does not block lookups and one may
    // itself call the registry.
    sync::MutexLock g(mu_);
    sources = sources_;
  }
  for (const auto& [scope, src] : sources) src(out);
  return out;
}

void Registry::AddObserver(std::shared_ptr<SpanObserver> obs) {
  sync::MutexLock g(mu_);
  observers_.push_back(std::move(obs));
  // Stored while mu_ is held, so concurrent adds and removals cannot leave the flag at odds with
  // the list.
  has_observers_.store(true, std::memory_order_release);
}

void Registry::RemoveObserver(const SpanObserver* obs) {
  sync::MutexLock g(mu_);
  std::erase_if(observers_, [&](const auto& o) { return o.get() == obs; });
  // Recomputed from the remaining list, since removing one observer must not silence the others.
  has_observers_.store(!observers_.empty(), std::memory_order_release);
}

std::vector<std::shared_ptr<SpanObserver>> Registry::Observers() const {
  sync::MutexLock g(mu_);
  return observers_;
}

std::shared_ptr<const Span> CurrentSpan(const Context& ctx) { return ctx.Value<Span>(&kSpanKey); }

}  // namespace nyrda::monitor
