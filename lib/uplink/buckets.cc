#include "lib/uplink/bucket_config.h"
#include "lib/uplink/project.h"
#include "lib/uplink/state.h"

namespace nyrda::libuplink {

Result<nyrda::Bucket> Project::CreateBucket(const Context&, std::string_view, const BucketConfig* cfg) const {
  BucketConfig copy = cfg != nullptr ? *cfg : BucketConfig{};
  setDefaults(copy);
  NY_RETURN_IF_ERROR(checkBlockSize(copy));
  return std::unexpected(Error.New("not implemented"));
}

Status Project::DeleteBucket(const Context&, std::string_view) const {
  return std::unexpected(Error.New("not implemented"));
}

Result<BucketList> Project::ListBuckets(const Context&, const BucketListOptions*) const {
  return std::unexpected(Error.New("not implemented"));
}

Result<std::pair<nyrda::Bucket, BucketConfig>> Project::GetBucketInfo(const Context&, std::string_view) const {
  return std::unexpected(Error.New("not implemented"));
}

}  // namespace nyrda::libuplink
