/*
 * Creates, looks up and deletes buckets on top of a bucket store, filling the project's defaults
 * into new ones. Each operation opens a monitoring task, refuses an empty name before the store is
 * reached, and ends through task.Done. CreateBucket turns the settings into a store record and,
 * like GetBucket, builds its answer from the record that the store hands back.
 */
#include <utility>

#include "pkg/metainfo/kvmetainfo/convert.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/metainfo/kvmetainfo/monitor.h"
#include "pkg/nyrda/errors.h"
#include "pkg/storage/buckets/store.h"

namespace nyrda::kvmetainfo {

monitor::Scope& mon() {
  static monitor::Scope& scope = monitor::Package("pkg/metainfo/kvmetainfo");
  return scope;
}

namespace {

// The settings of a new bucket: the caller's, with each zero field taken
// from the project's defaults.
void fillBucketDefaults(Bucket& info, int32_t encryptedBlockSize,
                        const eestream::RedundancyStrategy& redundancy, int64_t segmentsSize) {
  // Only zero counts as unset, so a caller who wants no content encryption passes EncNull, which
  // is 1 and is kept. The suite must be filled before ToEncryptionScheme runs, since that maps
  // EncUnspecified to the cipher Invalid.
  if (info.EncryptionParameters.CipherSuite == EncUnspecified) {
    info.EncryptionParameters.CipherSuite = EncAESGCM;
  }
  if (info.EncryptionParameters.BlockSize == 0) {
    info.EncryptionParameters.BlockSize = encryptedBlockSize;
  }
  // The fields are filled one by one, so a partly set scheme becomes a mix: with project defaults
  // 4/6/8/10, a caller's 3/0/0/0 turns into 3/6/8/10. The project's counts are narrowed to 16 bits
  // and must not exceed 32767.
  auto& rs = info.RedundancyScheme;
  if (rs.Algorithm == InvalidRedundancyAlgorithm) rs.Algorithm = ReedSolomon;
  if (rs.RequiredShares == 0) rs.RequiredShares = static_cast<int16_t>(redundancy.RequiredCount());
  if (rs.RepairShares == 0) rs.RepairShares = static_cast<int16_t>(redundancy.RepairThreshold());
  if (rs.OptimalShares == 0) rs.OptimalShares = static_cast<int16_t>(redundancy.OptimalThreshold());
  if (rs.TotalShares == 0) rs.TotalShares = static_cast<int16_t>(redundancy.TotalCount());
  if (rs.ShareSize == 0) rs.ShareSize = redundancy.ErasureShareSize();
  if (info.SegmentsSize == 0) info.SegmentsSize = segmentsSize;
}

}  // namespace

Project::Project(std::shared_ptr<buckets::Store> buckets, int32_t encryptedBlockSize,
                 eestream::RedundancyStrategy redundancy, int64_t segmentsSize)
    : buckets_(std::move(buckets)),
      encryptedBlockSize_(encryptedBlockSize),
      redundancy_(std::move(redundancy)),
      segmentsSize_(segmentsSize) {}

std::shared_ptr<Project> NewProject(std::shared_ptr<buckets::Store> buckets,
                                    int32_t encryptedBlockSize,
                                    eestream::RedundancyStrategy redundancy, int64_t segmentsSize) {
  return std::make_shared<Project>(std::move(buckets), encryptedBlockSize, std::move(redundancy),
                                   segmentsSize);
}

// info may be null. When it is not, it is also an output: the defaults are written into the
// caller's own Bucket, and stay there even if the store then fails.
Result<Bucket> Project::CreateBucket(const Context& parent, std::string_view name,
                                     Bucket* info) const {
  Context ctx = parent;
  auto task = mon().Task(ctx, "CreateBucket");
  if (name.empty()) return task.Done(Result<Bucket>(std::unexpected(ErrNoBucket.New())));

  Bucket fresh;
  // fillBucketDefaults leaves PathCipher alone, and a zero there means Unencrypted, a real choice.
  // AESGCM is therefore chosen here, and only for a caller who passes no settings.
  if (info == nullptr) {
    fresh.PathCipher = AESGCM;
    info = &fresh;
  }
  fillBucketDefaults(*info, encryptedBlockSize_, redundancy_, segmentsSize_);

  buckets::Meta meta;
  meta.Created = Time();
  meta.PathEncryptionType = info->PathCipher;
  meta.SegmentsSize = info->SegmentsSize;
  meta.RedundancyScheme = info->RedundancyScheme;
  meta.EncryptionScheme = info->EncryptionParameters.ToEncryptionScheme();

  auto stored = buckets_->Put(ctx, name, meta);
  if (!stored) return task.Done(Result<Bucket>(std::unexpected(stored.error())));
  return task.Done(Result<Bucket>(bucketFromMeta(name, *stored)));
}

Result<Bucket> Project::GetBucket(const Context& parent, std::string_view name) const {
  Context ctx = parent;
  auto task = mon().Task(ctx, "GetBucket");
  if (name.empty()) return task.Done(Result<Bucket>(std::unexpected(ErrNoBucket.New())));
  auto meta = buckets_->Get(ctx, name);
  if (!meta) return task.Done(Result<Bucket>(std::unexpected(meta.error())));
  return task.Done(Result<Bucket>(bucketFromMeta(name, *meta)));
}

Status Project::DeleteBucket(const Context& parent, std::string_view name) const {
  Context ctx = parent;
  auto task = mon().Task(ctx, "DeleteBucket");
  if (name.empty()) return task.Done(Status(std::unexpected(ErrNoBucket.New())));
  return task.Done(buckets_->Delete(ctx, name));
}

}  // namespace nyrda::kvmetainfo

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module:
// the monitoring scope exists from start-up, not from first use.
extern "C" const bool nyrda_pkg_metainfo_kvmetainfo_initialised = (nyrda::kvmetainfo::mon(), true);
