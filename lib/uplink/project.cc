#include "lib/uplink/project.h"

#include "lib/uplink/state.h"
#include "lib/uplink/uplink.h"
#include "pkg/storage/buckets/store.h"
#include "uplink/datapath/datapath.h"

namespace nyrda::libuplink {

namespace {
// The settings of the bucket-record chain. Bucket records are empty objects
// whose one segment always fits inline, so the chain has no segment client
// and its 1-of-1 erasure code is never used for data. The project's own
// defaults of new buckets never apply: CreateBucket fills every field first.
constexpr int32_t bucketRecordBlockSize = 1024;
constexpr int64_t bucketRecordSegmentsSize = int64_t{64} << 20;

datapath::Settings bucketRecordSettings() {
  datapath::Settings s;
  s.RS = {1, 1, 1, 1, 1};
  s.Encryption = {AESGCM, bucketRecordBlockSize};
  s.SegmentSize = maxBucketMetaSize;
  s.MaxInlineSize = maxBucketMetaSize;
  s.MaxEncryptedSegmentSize = maxBucketMetaSize;
  return s;
}

}  // namespace

Result<Project> Uplink::openProject(const Context& ctx, std::string_view satelliteAddr,
                                    const APIKey& apiKey, const ProjectOptions* opts) const {
  auto mi =
      NY_TRY(metainfo::NewClient(ctx, *s_->tc, std::string(satelliteAddr), apiKey.Serialize()));

  auto key = std::make_shared<Key>();
  if (opts != nullptr && opts->Volatile.EncryptionKey != nullptr)
    *key = *opts->Volatile.EncryptionKey;

  auto path = datapath::Build(mi, nullptr, bucketRecordSettings(), key);
  if (!path) return Unexpected(datapath::Worded(path.error(), Error));

  auto state = std::make_shared<Project::State>();
  state->uplinkCfg = s_->cfg;
  state->tc = s_->tc;
  state->metainfo = std::move(mi);
  state->encryptionKey = std::move(key);
  state->project =
      kvmetainfo::NewProject(buckets::NewStore(std::move(path->Streams)), bucketRecordBlockSize,
                             std::move(path->Strategy), bucketRecordSegmentsSize);
  state->maxInlineSize = s_->cfg.Volatile.MaxInlineSize.Int64();
  return Project(std::move(state));
}

Result<Project> Uplink::OpenProject(const Context& ctx, std::string_view satelliteAddr,
                                    const APIKey& apiKey, const ProjectOptions* opts) const {
  Context c = ctx;
  auto task = mon().Task(c, "OpenProject");
  return task.Done(openProject(c, satelliteAddr, apiKey, opts));
}

}  // namespace nyrda::libuplink
