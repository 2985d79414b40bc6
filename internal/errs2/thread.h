// Starting a task as a result instead of an exception.
//
// A thread the system cannot start (the process or user is at its thread
// limit, no memory for a stack) makes std::jthread throw std::system_error,
// which in a request's data path would end the whole process. StartThread
// gives an error of class ErrThreadStart instead ("cannot start thread:
// Resource temporarily unavailable"): the request fails, the process goes
// on, and the object layer answers such a failure as a temporary one (S3
// SlowDown). When the start fails, fn (and what it captured) is destroyed
// on the calling thread without having run.
//
// Thread safety: may be called from any thread.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "platform/errs/errs.h"

namespace nyrda::errs2 {

inline constexpr ErrorClass ErrThreadStart{"cannot start thread"};

template <typename F>
Result<std::jthread> StartThread(F&& fn) {
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(ErrThreadStart.New(e.code().message()));
  }
}

}  // namespace nyrda::errs2
