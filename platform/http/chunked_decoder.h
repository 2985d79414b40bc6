// The decoder of a request body in chunked transfer coding.
//
// ChunkedDecoder is a byte-level state machine: it is fed the raw bytes of the
// connection as they arrive and yields the payload. It holds no line buffer,
// so what a client can make it keep is bounded by counters: a chunk size has
// at most 16 hex digits, each chunk extension (ignored) at most
// max_extension_bytes, the trailer section (fields are checked for form and
// dropped) at most max_trailer_bytes. Every fault of the framing is an error
// of class kMalformedBody; it never throws.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::http {

class ChunkedDecoder {
 public:
  ChunkedDecoder(size_t max_extension_bytes, size_t max_trailer_bytes)
      : max_extension_(max_extension_bytes), max_trailer_(max_trailer_bytes) {}

  // Decodes from in into out: *used is set to the bytes of in consumed, the
  // result is the payload bytes written to out. It stops when out is full, in
  // is used up or the body ended (Done). Errors are of class kMalformedBody,
  // and every later call gives the same error.
  Result<size_t> Decode(std::string_view in, size_t* used, io::ByteSpan out);

  // True once the final chunk and the trailer section were read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSize,
    kExtension,
    kSizeLF,
    kData,
    kDataCR,
    kDataLF,
    kTrailerStart,
    kTrailerName,
    kTrailerValue,
    kTrailerLF,
    kEndLF,
    kDone,
    kFailed,
  };
  Status Fail(std::string_view what);

  const size_t max_extension_, max_trailer_;
  State state_ = State::kSize;
  int digits_ = 0;
  uint64_t size_ = 0;  // of the chunk being read; then what is left of it
  size_t extension_ = 0;
  size_t trailer_ = 0;
  std::optional<Error> error_;
};

}  // namespace nyrda::http
