// The body of an upload, watched for its end.
//
// Thread safety: each belongs to the one upload that made it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::streams {

// Reads the body and remembers whether it has reported its end, and its first
// failure other than the end. Once either is seen it reads no more.
class EOFReader final : public io::Reader {
 public:
  explicit EOFReader(io::Reader& reader) : reader_(reader) {}
  Result<size_t> Read(io::ByteSpan buf) override;
  bool isEOF() const { return eof_; }
  bool hasError() const { return err_.has_value(); }
  const std::optional<Error>& err() const { return err_; }

 private:
  io::Reader& reader_;
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace nyrda::streams
