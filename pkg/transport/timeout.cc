// The time-out interceptors of every connection.
#include <grpcpp/client_context.h>
#include <grpcpp/support/interceptor.h>

#include <mutex>

#include "pkg/transport/transport.h"

namespace nyrda::transport {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

// The call a watchdog may cancel; cleared before the call goes away.
struct Link {
  std::mutex mu;
  grpc::ClientContext* rpc = nullptr;
};

// A timer that cancels the call when one operation takes longer than the
// time-out. Its callback runs on the process-wide context timer and takes the
// link's lock, so once Disarm has returned it can no longer touch the call.
class Watchdog {
 public:
  ~Watchdog() { Disarm(); }

  void Arm(const std::shared_ptr<Link>& link, std::chrono::nanoseconds timeout) {
    std::lock_guard<std::mutex> g(mu_);
    disarmLocked();
    if (timeout <= std::chrono::nanoseconds::zero()) return;  // no limit
    auto shot = std::make_shared<Shot>();
    shot->link = link;
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), timeout);
    shot_ = shot;
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    reg_ = ctx_.OnDone([shot] {
      std::lock_guard<std::mutex> lg(shot->link->mu);
      if (!shot->armed || shot->link->rpc == nullptr) return;
      shot->fired = true;
      shot->link->rpc->TryCancel();
    });
  }

  // Stops the timer; true when it had fired.
  bool Disarm() {
    std::lock_guard<std::mutex> g(mu_);
    return disarmLocked();
  }

 private:
  struct Shot {
    std::shared_ptr<Link> link;
    bool armed = true;  // guarded by link->mu
    bool fired = false;
  };

  bool disarmLocked() {
    if (!shot_) return false;
    bool fired;
    {
      std::lock_guard<std::mutex> lg(shot_->link->mu);
      shot_->armed = false;
      fired = shot_->fired;
    }
    reg_.Stop();
    if (cancel_) cancel_();
    cancel_ = nullptr;
    shot_.reset();
    return fired;
  }

  std::mutex mu_;
  std::shared_ptr<Shot> shot_;
  Context ctx_ = Context::Background();
  context::CancelFunc cancel_;
  context::Registration reg_;
};

bool Hook(InterceptorBatchMethods* m, InterceptionHookPoints h) { return m->QueryInterceptionHookPoint(h); }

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
    link_->rpc = info->client_context();
  }
  ~CallInterceptor() override {
    std::lock_guard<std::mutex> g(link_->mu);
    link_->rpc = nullptr;
  }

 protected:
  std::shared_ptr<Link> link_;
  std::chrono::nanoseconds timeout_;
};

// A unary call must end within the time-out.
class UnaryTimeout : public CallInterceptor {
 public:
  using CallInterceptor::CallInterceptor;
  void Intercept(InterceptorBatchMethods* m) override {
    if (Hook(m, InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) dog_.Arm(link_, timeout_);
    if (Hook(m, InterceptionHookPoints::POST_RECV_STATUS)) {
      if (dog_.Disarm()) {
        *m->GetRecvStatus() = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
      }
    }
    m->Proceed();
  }

 private:
  Watchdog dog_;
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
    if (Hook(m, H::PRE_SEND_MESSAGE)) send_.Arm(link_, timeout_);
    if (Hook(m, H::PRE_SEND_CLOSE)) close_.Arm(link_, timeout_);
    if (m->GetRecvMessage() != nullptr && !postMessage) recv_.Arm(link_, timeout_);
    if (m->GetRecvStatus() != nullptr && !postStatus) status_.Arm(link_, timeout_);
    if (Hook(m, H::POST_SEND_MESSAGE)) {
      send_.Disarm();
      close_.Disarm();
    }
    if (postMessage) recv_.Disarm();
    if (postStatus) {
      status_.Disarm();
      recv_.Disarm();
    }
    // A finished batch that only closed the sending side reports nothing.
    if (NoHook(m) && m->GetRecvMessage() == nullptr && m->GetRecvStatus() == nullptr) close_.Disarm();
    m->Proceed();
  }

 private:
  Watchdog send_, recv_, close_, status_;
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
