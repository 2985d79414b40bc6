// Defaults and checks of bucket settings. Internal to lib/uplink.
#pragma once

#include "lib/uplink/bucket.h"

namespace nyrda::libuplink {

// Zero fields of cfg take the library's defaults; the redundancy algorithm
// gets none.
void setDefaults(BucketConfig& cfg);

// Share size x required shares must be a whole multiple of the block size
// (computed in 64 bits); a block size of 0 or below is refused.
Status checkBlockSize(const BucketConfig& cfg);

}  // namespace nyrda::libuplink
