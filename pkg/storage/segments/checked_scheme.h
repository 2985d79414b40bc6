// An erasure scheme that decodes a stripe only from more shares than it
// requires.
//
// From exactly the required count of shares the code rebuilds some stripe
// whatever their bytes: a damaged share among them goes unnoticed and the
// read hands out wrong bytes. The decoder does that only when no other piece
// of its read is left to deliver (the others failed or were never chosen).
// A read over the pieces chosen at random uses this scheme, so that such a
// stripe fails instead ("not enough shares") and the read goes on over every
// piece of the pointer (fallback.h), where more shares may check it. Only a
// read that has every piece decodes from exactly the required count, as the
// last way to the data.
//
// Thread safety: as the wrapped scheme (immutable).
#pragma once

#include "pkg/eestream/rs.h"

namespace nyrda::segments::detail {

eestream::ErasureSchemePtr checkedScheme(eestream::ErasureSchemePtr inner);

}  // namespace nyrda::segments::detail
