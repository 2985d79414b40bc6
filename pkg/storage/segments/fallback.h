// Range readers of remote segments that try every piece before they fail.
//
// A download starts with the pieces chosen at random (needed.h), just enough
// to decode with one to spare. When those cannot give the data (pieces gone
// from their nodes, or too many of them damaged for the decoder to correct),
// other pieces of the pointer may still hold it: a read of the ranger made
// here that fails, or a range that cannot be opened, is tried once more
// from the same place over every piece that has a limit (the chosen ones
// included, so that the decoder has every share for its corrections;
// everyPiece gets the context of the range being read). Bytes
// already handed out are whole decoded stripes and are not read again; the
// second reader starts where the first stopped. A read whose context has
// ended is not tried again, nor is one that already had every piece. The
// read over every piece counts the pieces that are gone as close failures:
// unless one of its reads failed, its close logs them at debug level and
// succeeds (what it handed out was decoded whole), also when the reader is
// closed before its end.
//
// Thread safety: Size and Range as the wrapped rangers; each reader belongs
// to the one task that reads it. everyPiece may be called from any reader.
#pragma once

#include <functional>

#include "pkg/ranger/ranger.h"

namespace nyrda::segments::detail {

// first reads from the chosen pieces; everyPiece makes the ranger over
// every piece with a limit (null when first already had them all).
ranger::RangerPtr fallbackRanger(
    ranger::RangerPtr first, std::function<Result<ranger::RangerPtr>(const Context&)> everyPiece);

}  // namespace nyrda::segments::detail
