// The S3 server framework's main entry and gateway commands.
//
// A program registers its gateway subcommands, puts the S3 keys into the two
// credential environment variables and calls Main with a command line such as
//
//   "nyrda", "gateway", "nyrda", "--address", "127.0.0.1:7777",
//   "--config-dir", "/path/s3", "--quiet"
//
// Main finds the subcommand ("gateway" then the registered name), parses its
// flags and runs its action, which builds the program's Gateway and calls
// StartGateway. StartGateway reads the credentials (an empty access key or
// secret key stops the program), keeps its configuration file "config.json"
// and the certificate directory "certs" in --config-dir (HTTPS when
// certs/public.crt and certs/private.key are there), serves the S3 REST API
// on --address and does not return: on SIGINT or SIGTERM it stops the HTTP
// server (waiting at most 5 s for requests still running in the layer),
// calls the layer's Shutdown and ends the process with status 0 (1 when the
// shutdown failed); a server failure ends it with status 1.
//
// Environment: NYRDA_S3_ACCESS_KEY and NYRDA_S3_SECRET_KEY hold the keys;
// NYRDA_S3_DOMAIN (optional, comma-separated) turns on virtual-host-style
// addressing for "<bucket>.<domain>" hosts; NYRDA_S3_MAX_REQUESTS (optional)
// sets how many requests are handled at once (256 by default; more answer
// 503 SlowDown).
//
// Thread safety: RegisterGatewayCommand before Main, from one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/s3/object_layer.h"

namespace nyrda::s3 {

inline constexpr const char* kAccessKeyEnv = "NYRDA_S3_ACCESS_KEY";
inline constexpr const char* kSecretKeyEnv = "NYRDA_S3_SECRET_KEY";
// Optional: comma-separated domains for virtual-host-style requests.
inline constexpr const char* kDomainEnv = "NYRDA_S3_DOMAIN";
// Optional: how many requests are handled at once (APIConfig's
// max_requests_in_flight; 0 for no limit).
inline constexpr const char* kMaxRequestsEnv = "NYRDA_S3_MAX_REQUESTS";

struct Flag {
  std::string name;   // "address"
  std::string value;  // default value ("" for a switch that is off)
  std::string usage;
  bool is_bool = false;
};

// The flags of a running subcommand, as parsed.
class CLIContext {
 public:
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  bool IsSet(const std::string& name) const;
  // Positional arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& CommandName() const { return command_; }

  // For Main and tests.
  std::map<std::string, std::string> values;
  std::map<std::string, bool> set;
  std::vector<std::string> args_;
  std::string command_;
};

struct GatewayCommand {
  std::string name;   // "nyrda"
  std::string usage;  // "Nyrda"
  std::vector<Flag> flags;
  bool hide_help = false;
  std::function<Status(const CLIContext&)> action;
};

// The flags every server command takes (address, config-dir, certs-dir) and
// the global ones (quiet, json).
std::vector<Flag> ServerFlags();
std::vector<Flag> GlobalFlags();

// Adds a subcommand to the framework's "gateway" command.
void RegisterGatewayCommand(GatewayCommand cmd);

// Runs the command line. Does not return while a gateway serves. A command
// line that names no registered gateway or has bad flags prints the problem
// and gives 1; an action that fails (the gateway could not be built or
// served) has its error printed on standard error and ends the process with
// status 1; an action that returns without error gives 0.
int Main(const std::vector<std::string>& argv);

// As Main, but an action's error is printed and given back as status 1
// instead of ending the process (for tests and embedding).
int RunGatewayCommand(const std::vector<std::string>& argv);

// Serves the gateway's object layer with the context's flags until the
// process ends (see above). Returns only when the server cannot start.
Status StartGateway(const CLIContext& ctx, std::shared_ptr<Gateway> gateway);

}  // namespace nyrda::s3
