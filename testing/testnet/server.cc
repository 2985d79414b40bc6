#include "testing/testnet/server.h"

#include <grpcpp/server_builder.h>

namespace nyrda::testnet {

namespace {

// About the calls one client runs at once on a node (a piece per request of
// 16 to 64 parallel requests); more run too, on threads started for them.
constexpr int kMaxPollers = 64;

}  // namespace

Result<RunningServer> StartServer(const std::string& addr,
                                  std::shared_ptr<grpc::ServerCredentials> creds,
                                  grpc::Service* service, int fixedStreamWindow) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(addr, std::move(creds), &port);
  builder.RegisterService(service);
  // Room for the largest chunk a client sends, with its framing.
  builder.SetMaxReceiveMessageSize(16 << 20);
  builder.SetMaxSendMessageSize(16 << 20);
  // A thread that served a call polls for the next instead of ending while
  // fewer than this many poll: under the library's default (two) every call
  // beyond the second that runs at once started a thread and ended it again.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  if (fixedStreamWindow > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, fixedStreamWindow);
  }
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return std::unexpected(ErrServer.Newf("unable to listen on {}", addr));
  std::string host = addr.substr(0, addr.rfind(':'));
  return RunningServer{std::move(server), fmt::format("{}:{}", host, port)};
}

void StopServer(std::unique_ptr<grpc::Server>& server) {
  if (!server) return;
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();
  server.reset();
}

void StopSignal::Stop() {
  sync::MutexLock lock(mu_);
  stopped_ = true;
  cv_.NotifyAll();
}

bool StopSignal::Stopped() const {
  sync::MutexLock lock(mu_);
  return stopped_;
}

bool StopSignal::Wait(grpc::ServerContextBase* ctx, std::chrono::milliseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto end =
      d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
          ? Clock::time_point::max()
          : now + d;
  sync::UniqueLock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    if (ctx != nullptr && ctx->IsCancelled()) return false;
    auto t = Clock::now();
    if (t >= end) return true;
    // The call's cancellation has no callback here: look again every few
    // milliseconds.
    auto step = std::min<Clock::duration>(end - t, std::chrono::milliseconds(5));
    (void)cv_.WaitUntil(lock, Clock::now() + step);
  }
}

}  // namespace nyrda::testnet
