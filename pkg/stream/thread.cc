#include "pkg/stream/thread.h"

namespace nyrda::stream {

bool IsThreadFailure(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again;
}

errs::Error ThreadFailure(const std::system_error& e) { return ErrThread.New(e.what()); }

Result<std::jthread> StartThread(std::function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    if (!IsThreadFailure(e)) throw;
    return std::unexpected(ThreadFailure(e));
  }
}

}  // namespace nyrda::stream
