// The time-out interceptors of every connection.
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/interceptor.h>

#include "pkg/transport/transport.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"

namespace nyrda::transport {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

using context::Clock;

// The kinds of operation whose time-outs a call keeps apart.
enum Slot { kSend, kRecv, kClose, kStatus, kSlots };

// A call's time-outs: the deadline of each operation in flight and at most
// one timer on the process-wide context timer for all of them. An
// operation's start only records its deadline; the timer is armed for the
// earliest deadline when none is pending, and when it fires before the
// deadlines in flight it is armed again for the earliest of them. So the
// many short operations of a stream cost one timer, not a timer each, and
// each operation is still cancelled once its own time-out has passed.
//
// The timer's callback takes the lock and finds the call cleared once the
// interceptor has gone, so it can no longer touch the call then.
struct Link : std::enable_shared_from_this<Link> {
  sync::Mutex mu;
  grpc::ClientContext* rpc NY_GUARDED_BY(mu) = nullptr;
  std::array<std::optional<Clock::time_point>, kSlots> deadlines NY_GUARDED_BY(mu);
  std::array<bool, kSlots> fired NY_GUARDED_BY(mu) = {};
  std::optional<Clock::time_point> timerAt NY_GUARDED_BY(mu);  // the pending timer's deadline
  uint64_t timerGen NY_GUARDED_BY(mu) = 0;                     // the pending timer's number
  context::CancelFunc timerCancel NY_GUARDED_BY(mu);           // ends the pending timer

  // An operation of this kind starts: it must end within timeout (no limit
  // when not positive).
  void Arm(Slot slot, std::chrono::nanoseconds timeout) NY_EXCLUDES(mu) {
    uint64_t gen = 0;
    Clock::time_point at;
    {
      sync::MutexLock g(mu);
      fired[slot] = false;
      deadlines[slot].reset();
      if (timeout <= std::chrono::nanoseconds::zero()) return;
      at = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
      deadlines[slot] = at;
      if (timerAt && *timerAt <= at) return;  // that timer comes first
      timerAt = at;
      gen = ++timerGen;
    }
    schedule(gen, at);
  }

  // The operation of this kind has ended; true when its time-out had passed.
  bool Disarm(Slot slot) NY_EXCLUDES(mu) {
    sync::MutexLock g(mu);
    deadlines[slot].reset();
    return std::exchange(fired[slot], false);
  }

  // The call goes away: no timer may touch it from here on.
  void Clear() NY_EXCLUDES(mu) {
    context::CancelFunc cancel;
    {
      sync::MutexLock g(mu);
      rpc = nullptr;
      timerAt.reset();
      ++timerGen;
      cancel = std::move(timerCancel);
      timerCancel = nullptr;
    }
    if (cancel) cancel();  // its callback finds itself outdated
  }

 private:
  // Starts timer number gen for at; called without the lock, since a timer
  // whose deadline has passed calls back at once.
  void schedule(uint64_t gen, Clock::time_point at) NY_EXCLUDES(mu) {
    auto [ctx, cancel] = context::WithDeadline(Context::Background(), at);
    ctx.OnDone([weak = weak_from_this(), gen] {
         if (auto link = weak.lock()) link->onTimer(gen);
       })
        .Release();
    context::CancelFunc outdated;
    {
      sync::MutexLock g(mu);
      if (gen == timerGen) {
        outdated = std::exchange(timerCancel, std::move(cancel));
      } else {
        outdated = std::move(cancel);
      }
    }
    if (outdated) outdated();
  }

  void onTimer(uint64_t gen) NY_EXCLUDES(mu) {
    uint64_t next = 0;
    Clock::time_point at;
    {
      sync::MutexLock g(mu);
      if (gen != timerGen || rpc == nullptr) return;  // ended, or another timer took over
      timerAt.reset();
      const auto now = Clock::now();
      bool cancel = false;
      std::optional<Clock::time_point> earliest;
      for (int i = 0; i < kSlots; ++i) {
        if (!deadlines[i]) continue;
        if (*deadlines[i] <= now) {
          deadlines[i].reset();
          fired[i] = true;
          cancel = true;
        } else if (!earliest || *deadlines[i] < *earliest) {
          earliest = deadlines[i];
        }
      }
      if (cancel) rpc->TryCancel();
      if (!earliest) return;
      timerAt = at = *earliest;
      next = ++timerGen;
    }
    schedule(next, at);
  }
};

bool Hook(InterceptorBatchMethods* m, InterceptionHookPoints h) {
  return m->QueryInterceptionHookPoint(h);
}

bool NoHook(InterceptorBatchMethods* m) {
  for (int i = 0; i < static_cast<int>(InterceptionHookPoints::NUM_INTERCEPTION_HOOKS); ++i) {
    if (m->QueryInterceptionHookPoint(static_cast<InterceptionHookPoints>(i))) return false;
  }
  return true;
}

class CallInterceptor : public grpc::experimental::Interceptor {
 public:
  CallInterceptor(ClientRpcInfo* info, std::chrono::nanoseconds timeout)
      : link_(std::make_shared<Link>()), timeout_(timeout) {
    sync::MutexLock g(link_->mu);
    link_->rpc = info->client_context();
  }
  ~CallInterceptor() override { link_->Clear(); }

 protected:
  std::shared_ptr<Link> link_;
  std::chrono::nanoseconds timeout_;
};

// A unary call must end within the time-out.
class UnaryTimeout : public CallInterceptor {
 public:
  using CallInterceptor::CallInterceptor;
  void Intercept(InterceptorBatchMethods* m) override {
    if (Hook(m, InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) link_->Arm(kStatus, timeout_);
    if (Hook(m, InterceptionHookPoints::POST_RECV_STATUS)) {
      if (link_->Disarm(kStatus)) {
        *m->GetRecvStatus() =
            grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
      }
    }
    m->Proceed();
  }
};

// Every single operation of a stream must end within the time-out.
class StreamTimeout : public CallInterceptor {
 public:
  using CallInterceptor::CallInterceptor;
  void Intercept(InterceptorBatchMethods* m) override {
    using H = InterceptionHookPoints;
    if (Hook(m, H::PRE_SEND_CANCEL)) {
      m->Proceed();
      return;
    }
    // A batch that receives shows no hook before it runs (those are for
    // hijacking interceptors only) but already carries its receive targets.
    bool postMessage = Hook(m, H::POST_RECV_MESSAGE);
    bool postStatus = Hook(m, H::POST_RECV_STATUS);
    if (Hook(m, H::PRE_SEND_MESSAGE)) link_->Arm(kSend, timeout_);
    if (Hook(m, H::PRE_SEND_CLOSE)) link_->Arm(kClose, timeout_);
    if (m->GetRecvMessage() != nullptr && !postMessage) link_->Arm(kRecv, timeout_);
    if (m->GetRecvStatus() != nullptr && !postStatus) link_->Arm(kStatus, timeout_);
    if (Hook(m, H::POST_SEND_MESSAGE)) {
      link_->Disarm(kSend);
      link_->Disarm(kClose);
    }
    if (postMessage) link_->Disarm(kRecv);
    if (postStatus) {
      link_->Disarm(kStatus);
      link_->Disarm(kRecv);
    }
    // A finished batch that only closed the sending side reports nothing.
    if (NoHook(m) && m->GetRecvMessage() == nullptr && m->GetRecvStatus() == nullptr)
      link_->Disarm(kClose);
    m->Proceed();
  }
};

template <typename I, bool kUnary>
class Factory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit Factory(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    bool unary = info->type() == ClientRpcInfo::Type::UNARY;
    if (unary != kUnary) return nullptr;
    return new I(info, timeout_);
  }

 private:
  std::chrono::nanoseconds timeout_;
};

}  // namespace

InterceptorMaker InvokeTimeout::Maker() const {
  auto t = Timeout;
  return [t]() -> InterceptorFactory { return std::make_unique<Factory<UnaryTimeout, true>>(t); };
}

InterceptorMaker InvokeStreamTimeout::Maker() const {
  auto t = Timeout;
  return [t]() -> InterceptorFactory { return std::make_unique<Factory<StreamTimeout, false>>(t); };
}

}  // namespace nyrda::transport
