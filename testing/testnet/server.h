// What the test network's servers share: starting a gRPC server on a
// loopback port with TLS credentials, stopping it, and waits that end when
// the call is cancelled or the server stops.
//
// Thread safety: StopSignal may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include "platform/errs/errs.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::testnet {

inline constexpr ErrorClass ErrServer{"test network server error"};

struct RunningServer {
  std::unique_ptr<grpc::Server> server;
  std::string address;  // "127.0.0.1:<port>"
};

// Listens on addr ("127.0.0.1:0" for a free port) and serves the service.
// A positive fixedStreamWindow fixes every stream's flow-control window at
// that many bytes: a handler that stops reading then holds the peer's sends
// back after that much, instead of after the several MiB that the normal,
// probed window grows to.
Result<RunningServer> StartServer(const std::string& addr,
                                  std::shared_ptr<grpc::ServerCredentials> creds,
                                  grpc::Service* service, int fixedStreamWindow = 0);
// Shuts the server down (calls still running after a short grace period are
// cancelled) and waits for its threads; a null server is left alone.
void StopServer(std::unique_ptr<grpc::Server>& server);

// Set once when a server stops; waits end early then.
class StopSignal {
 public:
  void Stop() NY_EXCLUDES(mu_);
  bool Stopped() const NY_EXCLUDES(mu_);
  // Waits d (kForever-like maxima included); false when the call was
  // cancelled or the server stopped first.
  bool Wait(grpc::ServerContextBase* ctx, std::chrono::milliseconds d) NY_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  bool stopped_ NY_GUARDED_BY(mu_) = false;
};

}  // namespace nyrda::testnet
