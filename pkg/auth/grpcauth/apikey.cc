#include "pkg/auth/grpcauth/apikey.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

namespace nyrda::grpcauth {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

struct Settings {
  std::string apiKey;
  pb::CallOptions extra;
};

// Adds the API key to the call's outgoing metadata, after what the call
// already carries.
class injector final : public grpc::experimental::Interceptor {
 public:
  explicit injector(std::shared_ptr<const Settings> s) : s_(std::move(s)) {}

  void Intercept(InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      m->GetSendInitialMetadata()->emplace(kAPIKeyMetadata, s_->apiKey);
    }
    m->Proceed();
  }

 private:
  std::shared_ptr<const Settings> s_;
};

class factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit factory(std::shared_ptr<const Settings> s) : s_(std::move(s)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    if (info->type() != ClientRpcInfo::Type::UNARY) return nullptr;
    // The call's own options were applied when its RPC context was made;
    // the injector's follow them.
    if (auto* rpc = info->client_context()) {
      for (const auto& opt : s_->extra)
        if (opt) opt(rpc);
    }
    return new injector(s_);
  }

 private:
  std::shared_ptr<const Settings> s_;
};

}  // namespace

transport::InterceptorMaker NewAPIKeyInjector(std::string apiKey, pb::CallOptions extra) {
  auto s = std::make_shared<const Settings>(Settings{std::move(apiKey), std::move(extra)});
  return [s]() -> transport::InterceptorFactory { return std::make_unique<factory>(s); };
}

}  // namespace nyrda::grpcauth
