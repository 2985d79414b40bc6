// Range readers of remote segments that a failing spare piece does not fail.
//
// A download starts with more pieces than it needs, so a node that refuses
// or breaks off is covered and the decoder still gives every byte. The
// decoder counts close failures against the pieces it was given, though, so
// with one piece to spare that node's failure comes back from Close. A
// reader of the ranger made here that has handed out its whole range notes
// such a close failure at debug level and closes without error: the data
// arrived whole. A reader closed before its end, or after a failed read,
// gives the close's result as it came.
//
// Thread safety: Size and Range as the wrapped ranger; each reader belongs to
// the one task that reads it.
#pragma once

#include "pkg/ranger/ranger.h"

namespace nyrda::segments::detail {

ranger::RangerPtr spareCloseRanger(ranger::RangerPtr inner);

}  // namespace nyrda::segments::detail
