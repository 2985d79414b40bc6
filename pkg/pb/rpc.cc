/*
 * Turns gRPC statuses into Error values and ties one gRPC call to a Context. Both RPCError
 * overloads end in the same formatting, which takes the code's name from CodeName. An RPCCall
 * copies the deadline over when it is built and holds a registration that cancels the call when
 * the context ends.
 */
#include "pkg/pb/rpc.h"

#include <chrono>

#include <fmt/format.h>

namespace nyrda::pb {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      break;
  }
  return "Unknown";
}

Error RPCError(grpc::StatusCode code, std::string_view message) {
  std::string name(CodeName(code));
  // CodeName answers "Unknown" for unlisted numbers too, so those are shown by value: 42 gives
  // "Code(42)".
  if (name == "Unknown" && code != grpc::StatusCode::UNKNOWN) {
    name = fmt::format("Code({})", static_cast<int>(code));
  }
  return Error(fmt::format("rpc error: code = {} desc = {}", name, message))
      .WithCode(static_cast<int>(code));
}

Error RPCError(const grpc::Status& status) {
  return RPCError(status.error_code(), status.error_message());
}

RPCCall::RPCCall(const Context& ctx, const CallOptions& opts) : link_(std::make_shared<Link>()) {
  if (auto deadline = ctx.Deadline()) {
    // The two clocks may differ, so the time left is carried over rather than the time point.
    // Options run afterwards and can replace this deadline.
    auto left = *deadline - context::Clock::now();
    rpc_.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  for (const auto& opt : opts) {
    if (opt) opt(&rpc_);
  }
  {
    sync::MutexLock g(link_->mu);
    link_->rpc = &rpc_;
  }
  // The callback holds the shared link, not this object, so it may outlive the call.
  reg_ = ctx.OnDone([link = link_] {
    sync::MutexLock g(link->mu);
    if (link->rpc != nullptr) link->rpc->TryCancel();
  });
}

RPCCall::~RPCCall() {
  reg_.Stop();
  // Taking the lock waits out a TryCancel in progress; clearing the pointer makes a later callback
  // do nothing.
  sync::MutexLock g(link_->mu);
  link_->rpc = nullptr;
}

}  // namespace nyrda::pb
