/*
 * Fills unset bucket settings with defaults and checks that the block size fits the stripe. Both
 * work on a plain BucketConfig and keep no state. setDefaults has to run first, since
 * checkBlockSize refuses a block size still at 0.
 */
#include "lib/uplink/bucket_config.h"

#include "lib/uplink/project.h"

namespace nyrda::libuplink {

namespace {
constexpr int32_t defaultBlockSize = 1024;
constexpr int16_t defaultRequiredShares = 29;
constexpr int16_t defaultRepairShares = 35;
constexpr int16_t defaultOptimalShares = 80;
constexpr int16_t defaultTotalShares = 95;
constexpr int32_t defaultShareSize = 1024;
constexpr memory::Size defaultSegmentsSize = memory::Size(int64_t{64} << 20);
}  // namespace

// Fields are tested one at a time, so a caller's required shares of 3 are kept beside the default
// 35, 80 and 95.
void setDefaults(BucketConfig& cfg) {
  if (cfg.PathCipher == EncUnspecified) cfg.PathCipher = defaultCipher;
  if (cfg.EncryptionParameters.CipherSuite == EncUnspecified)
    cfg.EncryptionParameters.CipherSuite = defaultCipher;
  if (cfg.EncryptionParameters.BlockSize == 0)
    cfg.EncryptionParameters.BlockSize = defaultBlockSize;
  auto& rs = cfg.Volatile.RedundancyScheme;
  if (rs.RequiredShares == 0) rs.RequiredShares = defaultRequiredShares;
  if (rs.RepairShares == 0) rs.RepairShares = defaultRepairShares;
  if (rs.OptimalShares == 0) rs.OptimalShares = defaultOptimalShares;
  if (rs.TotalShares == 0) rs.TotalShares = defaultTotalShares;
  if (rs.ShareSize == 0) rs.ShareSize = defaultShareSize;
  if (cfg.Volatile.SegmentsSize.Int64() == 0) cfg.Volatile.SegmentsSize = defaultSegmentsSize;
}

Status checkBlockSize(const BucketConfig& cfg) {
  const int64_t blockSize = cfg.EncryptionParameters.BlockSize;
  if (blockSize <= 0)
    return Unexpected(Error.New("EncryptionParameters.BlockSize must be larger than 0"));
  const auto& rs = cfg.Volatile.RedundancyScheme;
  // Both factors are widened before multiplying: 2^30 x 3 would overflow 32 bits.
  const int64_t stripe = int64_t{rs.ShareSize} * int64_t{rs.RequiredShares};
  // With the defaults 1024 x 29 = 29696 leaves nothing over for blocks of 1024; 1024 x 3 = 3072
  // leaves 1024 for blocks of 2048 and is refused.
  if (stripe % blockSize != 0) {
    return Unexpected(Error.New(
        "EncryptionParameters.BlockSize must be a multiple of RS ShareSize * RS RequiredShares"));
  }
  return Ok();
}

}  // namespace nyrda::libuplink
