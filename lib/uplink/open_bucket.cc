/*
 * Turns a bucket record and the caller's key into a working Bucket. The record is fetched first,
 * its erasure and encryption settings are checked next, and the stores are then stacked from the
 * bottom up: segments over the metainfo and erasure clients, streams over segments, the metainfo
 * database over both. The first step that fails ends the call with its error, so a Bucket exists
 * only once the whole stack does.
 */
#include <algorithm>
#include <climits>

#include "lib/uplink/project.h"
#include "lib/uplink/state.h"
#include "pkg/eestream/rs.h"
#include "pkg/encryption/encryption.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "platform/fec/fec.h"

namespace nyrda::libuplink {

namespace {

bool isZero(const Key& key) {
  return std::all_of(key.Raw().begin(), key.Raw().end(), [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace

Result<Bucket> Project::OpenBucket(const Context& ctx, std::string_view name, const EncryptionAccess* access) const {
  Context c = ctx;
  auto task = mon().Task(c, "OpenBucket");
  // The steps sit in a lambda so that each early return still passes through task.Done below.
  auto open = [&]() -> Result<Bucket> {
    auto info = GetBucketInfo(c, name);
    if (!info) return std::unexpected(info.error());
    auto& [record, cfg] = *info;
    // This comes after the lookup, so a failed lookup is reported even when the key is absent too.
    // The null test must stay first, as isZero reads through access.
    if (access == nullptr || isZero(access->Key)) return std::unexpected(Error.New("No encryption key chosen"));

    // The settings come from the bucket record at the satellite: they are
    // checked before they size or divide anything.
    const EncryptionScheme es{ToCipher(cfg.EncryptionParameters.CipherSuite), cfg.EncryptionParameters.BlockSize};
    const RedundancyScheme& rs = cfg.Volatile.RedundancyScheme;
    auto ec = ec::NewClient(s_->tc, s_->uplinkCfg.Volatile.MaxMemory.Int64());
    auto code = fec::FEC::New(rs.RequiredShares, rs.TotalShares);
    if (!code) return std::unexpected(code.error());
    // The product is widened to 64 bits before it is compared: 29 shares of 1024 bytes give 29696
    // and pass, while 32768 shares of 65536 bytes would give 2147483648, one above INT_MAX.
    if (rs.ShareSize <= 0 || int64_t{rs.ShareSize} * rs.RequiredShares > INT_MAX) {
      return std::unexpected(Error.Newf("invalid erasure share size {}", rs.ShareSize));
    }
    auto strategy =
        eestream::NewRedundancyStrategy(eestream::NewRSScheme(std::move(*code), rs.ShareSize), rs.RepairShares,
                                        rs.OptimalShares);
    if (!strategy) return std::unexpected(strategy.error());
    const int64_t segmentsSize = cfg.Volatile.SegmentsSize.Int64();
    auto maxEncryptedSegmentSize = encryption::CalcEncryptedSize(segmentsSize, es);
    if (!maxEncryptedSegmentSize) return std::unexpected(maxEncryptedSegmentSize.error());

    // The strategy is copied here because the metainfo database takes it by move further down.
    auto segments =
        segments::NewSegmentStore(s_->metainfo, std::move(ec), *strategy, s_->maxInlineSize, *maxEncryptedSegmentSize);
    // The bucket keeps its own copy of the key: the caller's access record
    // may go away while the bucket is in use.
    auto key = std::make_shared<const Key>(access->Key);
    auto streams = streams::NewStreamStore(segments, segmentsSize, key, es.BlockSize, es.Cipher);
    if (!streams) return std::unexpected(streams.error());

    auto state = std::make_shared<detail::BucketState>();
    state->key = key;
    state->streams = *streams;
    state->metainfo = kvmetainfo::New(s_->metainfo, buckets::NewStore(*streams), *streams, std::move(segments), key,
                                      es.BlockSize, std::move(*strategy), segmentsSize);
    return Bucket(std::move(cfg), std::move(record), std::move(state));
  };
  return task.Done(open());
}

}  // namespace nyrda::libuplink
