// Test harness of the end-to-end S3 client tests: starts the in-memory S3
// fixture server on a free loopback port in a temporary directory, runs
// client programs with a private environment, and speaks raw HTTP for the
// requests that real clients never send.
//
// Thread safety: one harness per test process, used from the test thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/temp_dir.h"

namespace nyrda::s3clients {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv with exactly the given environment (plus PATH), in dir, and waits.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& dir);

// The fixture server process.
class Server {
 public:
  Server(std::string binary, std::string access_key, std::string secret_key);
  ~Server();  // stops the server if still running
  // Starts it and waits until it accepts connections; false (with the log in
  // *why) when it does not come up.
  bool Start(std::string* why);
  // Sends SIGTERM and waits; gives the exit status (or -1).
  int Stop();
  bool Running();
  int port() const { return port_; }
  std::string endpoint() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  // The framework's configuration directory (its certs/ subdirectory makes it serve HTTPS).
  std::string config_dir() const { return dir_.Join("s3"); }
  void set_tls(bool tls) { tls_ = tls; }
  // An extra environment variable for the server process.
  void set_env(std::string name, std::string value) {
    extra_env_[std::move(name)] = std::move(value);
  }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  std::string Log() const;

 private:
  std::string binary_, access_key_, secret_key_;
  testsupport::TempDir dir_{"s3clients-"};
  int port_ = 0;
  pid_t pid_ = -1;
  bool tls_ = false;
  std::map<std::string, std::string> extra_env_;
};

struct HTTPResponse {
  int status = 0;                                            // 0 when no response came
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool saw_continue = false;  // an interim "100 Continue" came first
  std::string Header(const std::string& name) const;
};

// Sends raw bytes over a new connection to 127.0.0.1:port, half-closes when
// shut_write, and reads one response (by Content-Length, or until the
// connection closes).
HTTPResponse RawExchange(int port, const std::string& bytes, bool shut_write = false);

// The <Code> element of an S3 error document ("" when none).
std::string ErrorCode(const std::string& xml);

// Writes a fresh self-signed certificate for 127.0.0.1 (P-256, valid for two
// days) and its key as PEM files; false on failure.
bool WriteSelfSignedCertificate(const std::string& cert_path, const std::string& key_path);

// Reads and writes whole files.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace nyrda::s3clients
