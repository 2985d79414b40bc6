// A stream copy that stops when its context ends.
#pragma once

#include <cstdint>

#include "platform/context/context.h"
#include "platform/io/io.h"

namespace nyrda::sync2 {

// Copies src into dst until src ends. Before every read of src the context is
// checked: once it has ended the copy stops with the context's error. Bytes
// already copied stay copied.
Result<int64_t> Copy(const Context& ctx, io::Writer& dst, io::Reader& src);

}  // namespace nyrda::sync2
