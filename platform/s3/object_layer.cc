/*
 * Passes an object's record from the framework to the layer inside a Context, and supplies the
 * refusing defaults for the operations a gateway need not offer.
 */
#include "platform/s3/object_layer.h"

namespace nyrda::s3 {

namespace {
// Only the address serves as the key, so the value is irrelevant. The unnamed namespace keeps
// other code from naming it, which leaves the two functions below as the way in and out.
const char kHeadInfoKey = 0;
}  // namespace

Context WithHeadInfo(const Context& ctx, const ObjectInfo& info) {
  // The record is copied into shared ownership, so it stays valid after the caller's own is gone,
  // for as long as a context or a layer holds it.
  return ctx.WithValue(&kHeadInfoKey, std::make_shared<const ObjectInfo>(info));
}

std::shared_ptr<const ObjectInfo> HeadInfo(const Context& ctx) {
  // The type asked for here must stay the one stored in WithHeadInfo, as must the key.
  return ctx.Value<ObjectInfo>(&kHeadInfoKey);
}

// As with the other defaults here, the arguments are unnamed because none is used; a gateway that
// supports an operation overrides it.
Status GatewayUnsupported::ClearLocks(const Context&, const std::vector<VolumeLockInfo>&) {
  return std::unexpected(NotImplemented());
}
// With this default a part upload that names a copy source fails, after PutPart has already looked
// up the source.
Result<PartInfo> GatewayUnsupported::CopyObjectPart(const Context&, const std::string&,
                                                    const std::string&, const std::string&,
                                                    const std::string&, const std::string&, int,
                                                    int64_t, int64_t, const ObjectInfo&) {
  return std::unexpected(NotImplemented());
}
Status GatewayUnsupported::DeleteBucketPolicy(const Context&, const std::string&) {
  return std::unexpected(NotImplemented());
}
// An error, not an empty string, so that a missing feature is not mistaken for an empty policy.
Result<std::string> GatewayUnsupported::GetBucketPolicy(const Context&, const std::string&) {
  return std::unexpected(NotImplemented());
}
Result<std::vector<HealResultItem>> GatewayUnsupported::HealBucket(const Context&,
                                                                   const std::string&, bool) {
  return std::unexpected(NotImplemented());
}
Result<HealResultItem> GatewayUnsupported::HealFormat(const Context&, bool) {
  return std::unexpected(NotImplemented());
}
Result<HealResultItem> GatewayUnsupported::HealObject(const Context&, const std::string&,
                                                      const std::string&, bool) {
  return std::unexpected(NotImplemented());
}
Result<std::vector<BucketInfo>> GatewayUnsupported::ListBucketsHeal(const Context&) {
  return std::unexpected(NotImplemented());
}
Result<std::vector<VolumeLockInfo>> GatewayUnsupported::ListLocks(const Context&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  std::chrono::nanoseconds) {
  return std::unexpected(NotImplemented());
}
// ListUploads passes this error on, so listing uploads answers 501 unless the gateway overrides
// it, even where uploads themselves work.
Result<ListMultipartsInfo> GatewayUnsupported::ListMultipartUploads(
    const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
    const std::string&, int) {
  return std::unexpected(NotImplemented());
}
Result<ListObjectsInfo> GatewayUnsupported::ListObjectsHeal(const Context&, const std::string&,
                                                            const std::string&, const std::string&,
                                                            const std::string&, int) {
  return std::unexpected(NotImplemented());
}
Status GatewayUnsupported::ReloadFormat(const Context&, bool) {
  return std::unexpected(NotImplemented());
}
// The policy is refused and not silently dropped, so a client never believes that access rules are
// in force.
Status GatewayUnsupported::SetBucketPolicy(const Context&, const std::string&, const std::string&) {
  return std::unexpected(NotImplemented());
}

}  // namespace nyrda::s3
