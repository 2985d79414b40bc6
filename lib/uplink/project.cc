#include "lib/uplink/project.h"

#include "lib/uplink/state.h"
#include "lib/uplink/uplink.h"
#include "pkg/eestream/rs.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/segments/store.h"
#include "platform/fec/fec.h"

namespace nyrda::libuplink {

namespace {
// The settings of the bucket-record chain. Bucket records are empty objects
// whose one segment always fits inline, so the chain has no segment client
// and its 1-of-1 erasure code is never used for data. The project's own
// defaults of new buckets never apply: CreateBucket fills every field first.
constexpr int32_t bucketRecordBlockSize = 1024;
constexpr int64_t bucketRecordSegmentsSize = int64_t{64} << 20;
}  // namespace

Result<Project> Uplink::OpenProject(const Context& ctx, std::string_view satelliteAddr, const APIKey& apiKey,
                                    const ProjectOptions* opts) const {
  Context c = ctx;
  auto task = mon().Task(c, "OpenProject");
  auto open = [&]() -> Result<Project> {
    auto mi = metainfo::NewClient(c, *s_->tc, std::string(satelliteAddr), apiKey.Serialize());
    if (!mi) return std::unexpected(mi.error());

    auto code = fec::FEC::New(1, 1);
    if (!code) return std::unexpected(Error.Newf("failed to create erasure coding client: {}", code.error().Text()));
    auto rs = eestream::NewRedundancyStrategy(eestream::NewRSScheme(std::move(*code), 1), 1, 1);
    if (!rs) return std::unexpected(Error.Newf("failed to create redundancy strategy: {}", rs.error().Text()));

    auto segments = segments::NewSegmentStore(*mi, nullptr, *rs, maxBucketMetaSize, maxBucketMetaSize);

    auto key = std::make_shared<Key>();
    if (opts != nullptr && opts->Volatile.EncryptionKey != nullptr) *key = *opts->Volatile.EncryptionKey;

    auto streams = streams::NewStreamStore(segments, maxBucketMetaSize, key, bucketRecordBlockSize, AESGCM);
    if (!streams) return std::unexpected(Error.Newf("failed to create stream store: {}", streams.error().Text()));

    auto state = std::make_shared<Project::State>();
    state->uplinkCfg = s_->cfg;
    state->tc = s_->tc;
    state->metainfo = std::move(*mi);
    state->encryptionKey = std::move(key);
    state->project = kvmetainfo::NewProject(buckets::NewStore(std::move(*streams)), bucketRecordBlockSize,
                                            std::move(*rs), bucketRecordSegmentsSize);
    state->maxInlineSize = s_->cfg.Volatile.MaxInlineSize.Int64();
    return Project(std::move(state));
  };
  return task.Done(open());
}

}  // namespace nyrda::libuplink
