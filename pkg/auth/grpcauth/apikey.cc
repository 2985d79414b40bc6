#include "pkg/auth/grpcauth/apikey.h"

namespace nyrda::grpcauth {

transport::InterceptorMaker NewAPIKeyInjector(std::string apiKey, pb::CallOptions extra) {
  (void)apiKey;
  (void)extra;
  return nullptr;
}

}  // namespace nyrda::grpcauth
