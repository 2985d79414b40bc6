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

// As Copy, but gathers the reads of src into writes of writeSize bytes (only
// the last may be shorter), for a writer whose every write costs much, such
// as one that wakes other tasks. What was read before the context ended or
// src failed is written before the error is returned.
Result<int64_t> CopyGathered(const Context& ctx, io::Writer& dst, io::Reader& src,
                             size_t writeSize);

}  // namespace nyrda::sync2
