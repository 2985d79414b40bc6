/*
 * Describes the settings to the configuration walker, each field with a tag that holds its help
 * text and default.
 */
#include "pkg/s3gw/config.h"

#include <fmt/format.h>

namespace nyrda::s3gw {

void ServerConfig::Describe(cfgstruct::Walker& w) {
  w.Field("Address", Address, R"(help:"address to serve S3 api over" default:"127.0.0.1:7777")");
}

void S3Config::Describe(cfgstruct::Walker& w) {
  // The default is copied into the tag here, when Describe runs.
  w.Field("AccessKey", AccessKey,
          fmt::format(R"(help:"S3 Access Key to use" default:"{}")", DefaultAccessKey));
  w.Field("SecretKey", SecretKey,
          fmt::format(R"(help:"S3 Secret Key to use" default:"{}")", DefaultSecretKey));
  w.Field("Dir", Dir, R"(help:"S3 generic server config path" default:"$CONFDIR/s3")");
}

}  // namespace nyrda::s3gw
