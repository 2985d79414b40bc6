// The gateway's S3 server settings, bound to flags by the configuration
// binder: server.address, s3.access-key, s3.secret-key and s3.dir.
//
// No S3 credential is built into the program: the defaults of the two keys
// are a setting of the deployment, handed to the record (DefaultAccessKey,
// DefaultSecretKey, themselves not bound) before it is bound.
//
// Thread safety: plain values, bound on the start-up thread.
#pragma once

#include <string>

#include "pkg/cfgstruct/cfgstruct.h"

namespace nyrda::s3gw {

struct ServerConfig {
  std::string Address;

  void Describe(cfgstruct::Walker& w);
};

struct S3Config {
  std::string AccessKey;
  std::string SecretKey;
  std::string Dir;

  // Defaults of AccessKey and SecretKey (not flags themselves).
  std::string DefaultAccessKey;
  std::string DefaultSecretKey;

  void Describe(cfgstruct::Walker& w);
};

}  // namespace nyrda::s3gw
