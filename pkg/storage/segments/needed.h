// The pieces a download of a remote segment starts with.
//
// Thread safety: chooseLimits draws from a process-wide pseudo-random source
// under its own lock; all functions may be called from any thread.
#pragma once

#include <cstdint>

#include "pkg/pb/pointerdb.pb.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::segments::detail {

// A list as long as limits in which needed of the non-empty limits, chosen at
// random, keep their slots and every other slot is empty (all non-empty
// limits are kept when there are no more than needed).
metainfo::AddressedLimits chooseLimits(const metainfo::AddressedLimits& limits, int32_t needed);

// The number of non-empty limits.
int limitCount(const metainfo::AddressedLimits& limits);

}  // namespace nyrda::segments::detail
