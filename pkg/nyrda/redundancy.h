// Erasure-code settings of a bucket or stream. Plain values.
#pragma once

#include <cstdint>

namespace nyrda {

enum RedundancyAlgorithm : uint8_t { InvalidRedundancyAlgorithm = 0, ReedSolomon = 1 };

struct RedundancyScheme {
  ::nyrda::RedundancyAlgorithm Algorithm = InvalidRedundancyAlgorithm;
  int32_t ShareSize = 0;       // bytes of one erasure share
  int16_t RequiredShares = 0;  // shares needed to decode
  int16_t RepairShares = 0;    // count at which repair is due
  int16_t OptimalShares = 0;   // count an upload aims at
  int16_t TotalShares = 0;     // count of pieces made

  bool IsZero() const {
    return Algorithm == 0 && ShareSize == 0 && RequiredShares == 0 && RepairShares == 0 &&
           OptimalShares == 0 && TotalShares == 0;
  }
  friend bool operator==(const RedundancyScheme&, const RedundancyScheme&) = default;
};

}  // namespace nyrda
