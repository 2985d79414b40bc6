// The "Range: bytes=..." header of a GET.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/errs/errs.h"

namespace nyrda::s3 {

// A parsed "Range: bytes=..." header.
struct ByteRange {
  int64_t start = 0;
  int64_t length = -1;  // -1: to the end
};
// nullopt with ok: no usable range (serve the whole object); an error of
// class kInvalidRange when the range cannot be satisfied for size.
Result<std::optional<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace nyrda::s3
