/*
 * Implements the project's operations on buckets: create, delete, list and look up. Settings are
 * translated between the library's BucketConfig and the stored bucket record, in createBucket on
 * the way in and in configOf on the way out. The public methods open a monitoring task on a copy
 * of the context and pass their result through it.
 */
#include "lib/uplink/bucket_config.h"
#include "lib/uplink/project.h"
#include "lib/uplink/state.h"

namespace nyrda::libuplink {

namespace {

// The reverse of the record filling in createBucket; a setting added to one has to be added to the
// other, or it is lost between creating and reading back.
BucketConfig configOf(const nyrda::Bucket& b) {
  BucketConfig cfg;
  cfg.PathCipher = ToCipherSuite(b.PathCipher);
  cfg.EncryptionParameters = b.EncryptionParameters;
  cfg.Volatile.RedundancyScheme = b.RedundancyScheme;
  cfg.Volatile.SegmentsSize = memory::Size(b.SegmentsSize);
  return cfg;
}

}  // namespace

Result<nyrda::Bucket> Project::createBucket(const Context& ctx, std::string_view name,
                                            const BucketConfig* cfg) const {
  // Defaults are filled into a copy, so the caller's configuration is left as given; a null one
  // means all defaults.
  BucketConfig copy = cfg != nullptr ? *cfg : BucketConfig{};
  setDefaults(copy);
  // Checked after the defaults are in and before anything is stored, so a refused configuration
  // leaves no record.
  NY_RETURN_IF_ERROR(checkBlockSize(copy));
  nyrda::Bucket record;
  record.PathCipher = ToCipher(copy.PathCipher);
  record.EncryptionParameters = copy.EncryptionParameters;
  record.RedundancyScheme = copy.Volatile.RedundancyScheme;
  record.SegmentsSize = copy.Volatile.SegmentsSize.Int64();
  return s_->project->CreateBucket(ctx, name, &record);
}

Result<nyrda::Bucket> Project::CreateBucket(const Context& ctx, std::string_view name,
                                            const BucketConfig* cfg) const {
  Context c = ctx;
  auto task = mon().Task(c, "CreateBucket");
  return task.Done(createBucket(c, name, cfg));
}

Status Project::DeleteBucket(const Context& ctx, std::string_view name) const {
  Context c = ctx;
  auto task = mon().Task(c, "DeleteBucket");
  return task.Done(s_->project->DeleteBucket(c, name));
}

Result<BucketList> Project::ListBuckets(const Context& ctx, const BucketListOptions* opts) const {
  Context c = ctx;
  auto task = mon().Task(c, "ListBuckets");
  return task.Done(s_->project->ListBuckets(c, opts != nullptr ? *opts : BucketListOptions{}));
}

Result<std::pair<nyrda::Bucket, BucketConfig>> Project::getBucketInfo(const Context& ctx,
                                                                      std::string_view name) const {
  auto b = NY_TRY(s_->project->GetBucket(ctx, name));
  // The settings are taken from the record before it is moved into the pair.
  BucketConfig cfg = configOf(b);
  return std::pair{std::move(b), std::move(cfg)};
}

Result<std::pair<nyrda::Bucket, BucketConfig>> Project::GetBucketInfo(const Context& ctx,
                                                                      std::string_view name) const {
  Context c = ctx;
  auto task = mon().Task(c, "GetBucketInfo");
  return task.Done(getBucketInfo(c, name));
}

}  // namespace nyrda::libuplink
