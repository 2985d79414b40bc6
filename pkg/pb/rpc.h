// What the protocol's RPC stubs share: call options, the mapping of a
// context onto one RPC call, and RPC status errors.
//
// A failed call gives the RPC framework's status as an Error whose text is
// "rpc error: code = <Code> desc = <message>" and whose Code() is the
// status code (grpc::StatusCode numbering); callers test the code.
//
// Thread safety: RPCError is pure. An RPCCall belongs to one call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

namespace nyrda::pb {

// A call option adjusts the call's RPC context before the call starts.
using CallOption = std::function<void(grpc::ClientContext*)>;
using CallOptions = std::vector<CallOption>;

// The name of a status code as the error text shows it ("NotFound").
std::string_view CodeName(grpc::StatusCode code);
// The error of a failed status (the status must not be ok).
Error RPCError(const grpc::Status& status);
// An error with a status code and message made on this side of a call (for
// example a received message that fails to decode).
Error RPCError(grpc::StatusCode code, std::string_view message);

// The RPC context of one call, bound to a Context: the call gets the
// context's deadline and is cancelled when the context ends. Keep it alive
// until the call (or stream) is finished; destroying it detaches the
// context safely even while the context is ending on another thread.
class RPCCall {
 public:
  RPCCall(const Context& ctx, const CallOptions& opts);
  ~RPCCall();
  RPCCall(const RPCCall&) = delete;
  RPCCall& operator=(const RPCCall&) = delete;

  grpc::ClientContext* get() { return &rpc_; }
  grpc::ClientContext& operator*() { return rpc_; }

 private:
  struct Link {
    sync::Mutex mu;
    grpc::ClientContext* rpc NY_GUARDED_BY(mu) = nullptr;
  };
  grpc::ClientContext rpc_;
  std::shared_ptr<Link> link_;
  context::Registration reg_;
};

}  // namespace nyrda::pb
