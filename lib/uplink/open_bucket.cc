#include <algorithm>

#include "lib/uplink/project.h"
#include "lib/uplink/state.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "uplink/datapath/datapath.h"

namespace nyrda::libuplink {

namespace {

bool isZero(const Key& key) {
  return std::all_of(key.Raw().begin(), key.Raw().end(),
                     [](std::byte b) { return b == std::byte{0}; });
}

// The data path's failures as the library gives them: the share-size check's
// in this module's class, every other step's error as it is.
nyrda::Error dataPathError(const datapath::StepError& failed) {
  if (failed.step == datapath::Step::ShareSize) return Error.New(failed.error.Text());
  return failed.error;
}

}  // namespace

Result<Bucket> Project::openBucket(const Context& ctx, std::string_view name,
                                   const EncryptionAccess* access) const {
  auto [record, cfg] = NY_TRY(GetBucketInfo(ctx, name));
  if (access == nullptr || isZero(access->Key))
    return Unexpected(Error.New("No encryption key chosen"));

  // The settings come from the bucket record at the satellite: the data path
  // checks them before they size or divide anything.
  const RedundancyScheme& rs = cfg.Volatile.RedundancyScheme;
  datapath::Settings settings;
  settings.RS = {rs.RequiredShares, rs.RepairShares, rs.OptimalShares, rs.TotalShares,
                 rs.ShareSize};
  settings.Encryption = {ToCipher(cfg.EncryptionParameters.CipherSuite),
                         cfg.EncryptionParameters.BlockSize};
  settings.SegmentSize = cfg.Volatile.SegmentsSize.Int64();
  settings.MaxInlineSize = s_->maxInlineSize;
  // The bucket keeps its own copy of the key: the caller's access record
  // may go away while the bucket is in use.
  auto key = std::make_shared<const Key>(access->Key);
  auto ec = ec::NewClient(s_->tc, s_->uplinkCfg.Volatile.MaxMemory.Int64());
  auto path = datapath::Build(s_->metainfo, std::move(ec), settings, key);
  if (!path) return Unexpected(dataPathError(path.error()));

  auto state = std::make_shared<detail::BucketState>();
  state->key = key;
  state->streams = path->Streams;
  state->metainfo = kvmetainfo::New(s_->metainfo, buckets::NewStore(path->Streams), path->Streams,
                                    std::move(path->Segments), key, settings.Encryption.BlockSize,
                                    std::move(path->Strategy), settings.SegmentSize);
  return Bucket(std::move(cfg), std::move(record), std::move(state));
}

Result<Bucket> Project::OpenBucket(const Context& ctx, std::string_view name,
                                   const EncryptionAccess* access) const {
  Context c = ctx;
  auto task = mon().Task(c, "OpenBucket");
  return task.Done(openBucket(c, name, access));
}

}  // namespace nyrda::libuplink
