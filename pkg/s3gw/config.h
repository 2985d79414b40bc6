// The gateway's S3 server settings, bound to flags by the configuration
// binder: server.address, s3.access-key, s3.secret-key, s3.dir, and the two
// bounds on pending multipart uploads, s3.max-pending-uploads and
// s3.upload-idle-time (the other bounds keep the defaults of limits.h).
//
// No S3 credential is built into the program: the defaults of the two keys
// are a setting of the deployment, handed to the record (DefaultAccessKey,
// DefaultSecretKey, themselves not bound) before it is bound.
//
// Thread safety: plain values, bound on the start-up thread.
#pragma once

#include <chrono>
#include <string>

#include "pkg/cfgstruct/cfgstruct.h"
#include "pkg/s3gw/limits.h"

namespace nyrda::s3gw {

struct ServerConfig {
  std::string Address;

  void Describe(cfgstruct::Walker& w);
};

struct S3Config {
  std::string AccessKey;
  std::string SecretKey;
  std::string Dir;
  int MaxPendingUploads = 0;
  std::chrono::nanoseconds UploadIdleTime{0};

  // Defaults of AccessKey and SecretKey (not flags themselves).
  std::string DefaultAccessKey;
  std::string DefaultSecretKey;

  void Describe(cfgstruct::Walker& w);
  // The gateway's limits with these settings (a count below 1 keeps the
  // default, as does an idle time of 0 or less).
  Limits GetLimits() const;
};

}  // namespace nyrda::s3gw
