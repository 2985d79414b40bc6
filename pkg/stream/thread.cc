/*
 * Recognises a refused thread by the error code alone and keeps that code's message.
 */
#include "pkg/stream/thread.h"

namespace nyrda::stream {

bool IsThreadFailure(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again;
}

errs::Error ThreadFailure(const std::system_error& e) { return ErrThread.New(e.code().message()); }

}  // namespace nyrda::stream
