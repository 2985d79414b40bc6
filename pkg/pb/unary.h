// One unary call through the codec of this module (internal to pkg/pb).
#pragma once

#include <memory>

#include <grpcpp/support/status.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/rpc.h"

namespace nyrda::pb::detail {

// Sends the completed, checked request with call(rpc, request, response)
// and checks the response.
template <typename Resp, typename Req, typename Call>
Result<Resp> Unary(const Context& ctx, const Req& in, const CallOptions& opts, Call&& call) {
  std::unique_ptr<Message> holder;
  auto wire = MessageToWire(in, &holder);
  if (!wire) {
    return std::unexpected(RPCError(grpc::StatusCode::INTERNAL,
                                    "grpc: error while marshaling: " + wire.error().Text()));
  }
  RPCCall rpc(ctx, opts);
  Resp out;
  grpc::Status st = call(rpc.get(), static_cast<const Req&>(**wire), &out);
  if (!st.ok()) return std::unexpected(RPCError(st));
  if (auto ok = Check(out); !ok) {
    return std::unexpected(
        RPCError(grpc::StatusCode::INTERNAL,
                 "grpc: failed to unmarshal the received message " + ok.error().Text()));
  }
  return out;
}

}  // namespace nyrda::pb::detail
