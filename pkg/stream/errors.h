// The error class of the stream adapters and their one message.
//
// Plain values; any thread may use them.
#pragma once

#include "platform/errs/errs.h"

namespace nyrda::stream {

// "stream error"
inline constexpr ErrorClass Error{"stream error"};

// "stream error: already closed": the answer of every operation on an
// adapter after its Close (or, for an upload, its Abort).
const errs::Error& ErrAlreadyClosed();

}  // namespace nyrda::stream
