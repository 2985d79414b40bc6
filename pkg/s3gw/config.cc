/*
 * Describe gives the binder each setting's name, the field to fill and a tag text with help and
 * default; GetLimits then turns the two upload bounds into Limits. Before binding both bounds are
 * 0, so GetLimits gives the plain defaults.
 */
#include "pkg/s3gw/config.h"

#include <fmt/format.h>

namespace nyrda::s3gw {

void ServerConfig::Describe(cfgstruct::Walker& w) {
  w.Field("Address", Address, R"(help:"address to serve S3 api over" default:"127.0.0.1:7777")");
}

void S3Config::Describe(cfgstruct::Walker& w) {
  w.Field("AccessKey", AccessKey,
          fmt::format(R"(help:"S3 Access Key to use" default:"{}")", DefaultAccessKey));
  w.Field("SecretKey", SecretKey,
          fmt::format(R"(help:"S3 Secret Key to use" default:"{}")", DefaultSecretKey));
  w.Field("Dir", Dir, R"(help:"S3 generic server config path" default:"$CONFDIR/s3")");
  w.Field("MaxPendingUploads", MaxPendingUploads,
          R"(help:"most pending multipart uploads the gateway holds at once" default:"100")");
  w.Field(
      "UploadIdleTime", UploadIdleTime,
      R"(help:"a pending multipart upload that receives no part for this long is aborted" default:"0h10m0s")");
}

Limits S3Config::GetLimits() const {
  Limits limits;
  // Testing before the cast keeps a negative count from wrapping to a huge size_t: -1 leaves the
  // default in place.
  if (MaxPendingUploads > 0) limits.MaxPendingUploads = static_cast<size_t>(MaxPendingUploads);
  if (UploadIdleTime.count() > 0) {
    limits.UploadIdleTime = std::chrono::duration_cast<std::chrono::milliseconds>(UploadIdleTime);
  }
  return limits;
}

}  // namespace nyrda::s3gw
