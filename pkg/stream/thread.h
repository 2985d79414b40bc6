// Starting threads without aborting the process when the system has none to
// give (std::thread throws std::system_error then, for example "Resource
// temporarily unavailable" once the address space or the thread limit is
// used up).
//
//   auto t = stream::StartThread([&] { ... });
//   if (!t) return std::unexpected(t.error());  // class ErrThread
//
//   Status st = stream::CatchThreadFailure([&] { return DeepCall(); });
//
// StartThread (the data path's own, from internal/errs2) gives the started
// std::jthread or an error of class ErrThread, which is errs2's
// ErrThreadStart ("cannot start thread"), so one test finds a refused thread
// wherever it was refused. CatchThreadFailure runs fn on the calling
// thread and turns the std::system_error of a refused thread that escapes it (a thread start
// deep inside a library call) into such an error; fn's own results pass
// unchanged. Callers that answer requests test Has(ErrThread) to answer
// "try again later" instead of an internal error.
//
// Thread safety: plain functions, any thread.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "internal/errs2/thread.h"
#include "platform/errs/errs.h"

namespace nyrda::stream {

// "cannot start thread"
inline constexpr const ErrorClass& ErrThread = errs2::ErrThreadStart;

// Whether e is the system's refusal of a new thread (EAGAIN); other
// system errors pass on as they are.
bool IsThreadFailure(const std::system_error& e);
// The error for a failed thread start.
errs::Error ThreadFailure(const std::system_error& e);

// fn running on a new thread, or an ErrThread error (nothing runs then).
using errs2::StartThread;

// fn(), with a failed thread start inside it given as an ErrThread error;
// fn returns a Result or a Status.
template <typename F>
std::invoke_result_t<F> CatchThreadFailure(F&& fn) {
  try {
    return fn();
  } catch (const std::system_error& e) {
    if (!IsThreadFailure(e)) throw;
    return std::unexpected(ThreadFailure(e));
  }
}

}  // namespace nyrda::stream
