// The gateway program's command tree: the root "gateway" with "run" and
// "setup" (the process frame adds "version"), its two persistent flags
// config-dir and identity-dir and the binder's defaults flag, and the two
// process-wide records bound to the commands' flags.
//
// setup: refuses a configuration directory that holds config.yaml (or
// cannot be examined) with "gateway configuration already exists (<dir>)",
// creates it owner-only, generates the S3 keys not given on the command
// line and writes config.yaml (0600), asking for the satellite, the API key
// and the passphrase unless --non-interactive.
//
// run: splits server.address, refuses empty S3 keys (naming setup and the
// two keys), puts the keys into the framework's credential variables before
// anything of its own starts a thread, prints the banner (never the secret
// key), starts telemetry, checks the satellite ("Failed to contact
// Satellite. ...") and hands the process to the S3 framework.
//
// Thread safety: Init and the handlers run on the main thread.
#pragma once

#include <string>
#include <vector>

#include "cmd/gateway/flags.h"
#include "platform/cli/cli.h"

namespace nyrda::gateway {

// Builds the command tree and binds the records, reading config-dir,
// identity-dir and defaults from the program's raw arguments
// (cli::SetProgramArgs first). Returns the root command.
cli::Command* Init();

Status cmdSetup(cli::Command& cmd, const std::vector<std::string>& args);
Status cmdRun(cli::Command& cmd, const std::vector<std::string>& args);

// The endpoint run shows: server.address, with an empty host shown as
// 127.0.0.1; the split error for an address without a port.
Result<std::string> EndpointOf(const std::string& serverAddress);

// The records bound to run and setup, and the persistent flags' values.
GatewayFlags& runCfg();
GatewayFlags& setupCfg();
const std::string& confDir();

}  // namespace nyrda::gateway
