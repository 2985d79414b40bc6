// The gateway's configuration record and what the two commands do with it.
//
// GatewayFlags binds, through the configuration binder, to the flags of
// "setup" (with the setup-only non-interactive) and of "run": the S3 server
// address, the S3 keys and the framework's directory, and the client
// library's record embedded without a prefix (api-key, satellite-addr,
// client.*, rs.*, enc.*, tls.*).
//
// No S3 credential is built into the program: the defaults of s3.access-key
// and s3.secret-key are deployment settings (kDefaultAccessKey,
// kDefaultSecretKey; empty in our builds). The default secret key is never
// shown as a flag default (it would show in --help and in the comments of
// config.yaml); run uses it when the secret key is empty.
//
// The record's methods act on a copy of the record. During run two uplinks
// and two projects exist, each with its own throwaway identity and satellite
// connection: the satellite check's and the gateway's; both live until the
// process ends.
//
// Thread safety: the record is bound and filled on the main thread before a
// command runs and is then only read.
#pragma once

#include <memory>
#include <string>

#include "lib/uplink/project.h"
#include "pkg/cfgstruct/cfgstruct.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/process/process.h"
#include "pkg/s3gw/config.h"
#include "platform/cli/cli.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/s3/main.h"
#include "platform/s3/object_layer.h"
#include "uplink/config.h"

namespace nyrda::gateway {

// Errors of the interactive setup.
inline constexpr ErrorClass Error{"gateway setup error"};

// The deployment's default S3 keys.
extern const char* const kDefaultAccessKey;
extern const char* const kDefaultSecretKey;

struct GatewayFlags {
  bool NonInteractive = false;
  s3gw::ServerConfig Server;
  s3gw::S3Config S3;
  uplink::Config Client;  // embedded: its keys carry no prefix

  GatewayFlags();
  void Describe(cfgstruct::Walker& w);

  RedundancyScheme GetRedundancyScheme() const { return Client.GetRedundancyScheme(); }
  EncryptionScheme GetEncryptionScheme() const { return Client.GetEncryptionScheme(); }

  // Registers the framework's gateway subcommand and hands the process to
  // the framework; returns only when the framework does ("unexpected S3
  // server exit").
  Status Run(const Context& ctx) const;
  // The framework subcommand's action: builds the gateway, wraps it in the
  // logging gateway and serves it.
  Status action(const Context& ctx, const s3::CLIContext& cli) const;
  Result<std::shared_ptr<s3::Gateway>> NewGateway(const Context& ctx) const;
  Result<libuplink::Project> openProject(const Context& ctx) const;
  // Asks for the satellite, the API key and the passphrase on the console
  // and writes config.yaml in setupDir with them as overrides.
  Status interactive(cli::Command& cmd, const std::string& setupDir,
                     process::Overrides overrides) const;

 private:
  Result<libuplink::Project> openProjectIn(const Context& ctx) const;
};

// The root encryption key: the first (at most) 32 bytes of the passphrase,
// the rest zero; no derivation.
Key RootKey(const std::string& passphrase);
// The low byte of a configured cipher number as a bucket's cipher suite
// (0 -> none, 1 -> AES-GCM, 2 -> secretbox, others unspecified).
CipherSuite CipherSuiteOf(int configured);

// 20 bytes of the system's secure random source in base58 (Bitcoin alphabet).
Result<std::string> generateKey();

}  // namespace nyrda::gateway
