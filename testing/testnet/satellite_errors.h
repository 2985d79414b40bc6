// Errors of the test network's satellite: each carries the RPC status code
// that answers it (Error::Code()), and turns into that gRPC status.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "testing/testnet/satellite.h"

namespace nyrda::testnet::satellite_internal {

inline Error Coded(grpc::StatusCode code, std::string_view msg) {
  return ErrSatellite.New(msg).WithCode(int(code));
}

template <typename... Args>
Error Codedf(grpc::StatusCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Coded(code, fmt::format(f, std::forward<Args>(args)...));
}

// An internal error for a failure of the satellite's own parts.
inline Error Internal(const Error& err) { return Coded(grpc::StatusCode::INTERNAL, err.Text()); }

inline grpc::Status ToStatus(const Error& err) {
  auto code = err.Code().value_or(int(grpc::StatusCode::INTERNAL));
  return grpc::Status(grpc::StatusCode(code), err.Text());
}

}  // namespace nyrda::testnet::satellite_internal
