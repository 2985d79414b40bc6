// The gob stream of a revocation record: a writer for the one fixed shape
// and a reader that accepts any stream a gob encoder makes for a record with
// these fields. The reader takes its input from a peer: every declared length
// and count is bounded by the input that remains, nothing is allocated from
// a declared length, and nesting is limited.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::extensions::gob {

struct RevocationFields {
  int64_t Timestamp = 0;
  std::vector<std::byte> KeyHash;
  std::vector<std::byte> Signature;
};

std::vector<std::byte> EncodeRevocation(const RevocationFields& r);
Result<RevocationFields> DecodeRevocation(std::span<const std::byte> data);

}  // namespace nyrda::extensions::gob
