// The padding trailer: data of length L padded for block size B gets p bytes,
// p - 4 zero bytes and then p as a 4-byte big-endian count, where p = 4 when
// L + 4 is a multiple of B and B - ((L + 4) mod B) + 4 otherwise; so L + p is a
// multiple of B. Callers that know the sizes remove it with Unpad.
#pragma once

#include <cstdint>

#include "internal/readcloser/readcloser.h"
#include "pkg/ranger/ranger.h"
#include "platform/io/io.h"

namespace nyrda::eestream {

inline constexpr int uint32Size = 4;

// The trailer for data of length dataLen and block size blockSize (> 0).
io::Bytes makePadding(int64_t dataLen, int blockSize);

// The data followed by its trailer, computed from the number of bytes actually
// read once the data ends. Closing it closes the data. A block size below 1
// gives a reader whose reads fail.
readcloser::ReadCloserPtr PadReader(readcloser::ReadCloserPtr data, int blockSize);

// The ranger without its last padding bytes ("invalid length" when it is
// shorter than that).
Result<ranger::RangerPtr> Unpad(ranger::RangerPtr rr, int64_t padding);

}  // namespace nyrda::eestream
