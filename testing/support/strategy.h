// Redundancy strategies for tests: a Reed-Solomon code of k required and n
// total shares of the given size, with repair and optimal thresholds.
//
//   auto rs = testsupport::Strategy(4, 6, 8, 10);   // 1 KiB shares
//
// Settings that make no valid strategy fail the test where they are written
// and stop it (there is no strategy to go on with).
//
// Thread safety: any thread.
#pragma once

#include "pkg/eestream/rs.h"

namespace nyrda::testsupport {

eestream::RedundancyStrategy Strategy(int k, int repair, int optimal, int n, int shareSize = 1024);

}  // namespace nyrda::testsupport
