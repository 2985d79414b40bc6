/*
 * Passes bucket operations on to the project held in the shared state, each inside a monitoring
 * task, and translates between BucketConfig and the stored bucket record. Creation completes and
 * checks the settings before the request is made; configOf translates the other way for
 * GetBucketInfo.
 */
#include "lib/uplink/bucket_config.h"
#include "lib/uplink/project.h"
#include "lib/uplink/state.h"

namespace nyrda::libuplink {

namespace {

BucketConfig configOf(const nyrda::Bucket& b) {
  BucketConfig cfg;
  cfg.PathCipher = ToCipherSuite(b.PathCipher);
  cfg.EncryptionParameters = b.EncryptionParameters;
  cfg.Volatile.RedundancyScheme = b.RedundancyScheme;
  cfg.Volatile.SegmentsSize = memory::Size(b.SegmentsSize);
  return cfg;
}

}  // namespace

Result<nyrda::Bucket> Project::CreateBucket(const Context& ctx, std::string_view name, const BucketConfig* cfg) const {
  Context c = ctx;
  auto task = mon().Task(c, "CreateBucket");
  // Working on a copy leaves the caller's settings untouched; a null cfg starts from an empty one,
  // which setDefaults then fills.
  BucketConfig copy = cfg != nullptr ? *cfg : BucketConfig{};
  setDefaults(copy);
  if (auto st = checkBlockSize(copy); !st) return task.Done(Result<nyrda::Bucket>(std::unexpected(st.error())));
  nyrda::Bucket record;
  record.PathCipher = ToCipher(copy.PathCipher);
  record.EncryptionParameters = copy.EncryptionParameters;
  record.RedundancyScheme = copy.Volatile.RedundancyScheme;
  record.SegmentsSize = copy.Volatile.SegmentsSize.Int64();
  return task.Done(s_->project->CreateBucket(c, name, &record));
}

Status Project::DeleteBucket(const Context& ctx, std::string_view name) const {
  Context c = ctx;
  auto task = mon().Task(c, "DeleteBucket");
  return task.Done(s_->project->DeleteBucket(c, name));
}

Result<BucketList> Project::ListBuckets(const Context& ctx, const BucketListOptions* opts) const {
  Context c = ctx;
  auto task = mon().Task(c, "ListBuckets");
  // Null options do not mean a full listing: they leave the direction at 0, which fails as
  // invalid.
  return task.Done(s_->project->ListBuckets(c, opts != nullptr ? *opts : BucketListOptions{}));
}

Result<std::pair<nyrda::Bucket, BucketConfig>> Project::GetBucketInfo(const Context& ctx,
                                                                      std::string_view name) const {
  Context c = ctx;
  auto task = mon().Task(c, "GetBucketInfo");
  auto b = s_->project->GetBucket(c, name);
  if (!b) return task.Done(Result<std::pair<nyrda::Bucket, BucketConfig>>(std::unexpected(b.error())));
  // Has to be built before the record is moved from in the next statement.
  BucketConfig cfg = configOf(*b);
  return task.Done(Result<std::pair<nyrda::Bucket, BucketConfig>>(std::pair{std::move(*b), std::move(cfg)}));
}

}  // namespace nyrda::libuplink
