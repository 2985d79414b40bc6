// The configuration reader: merges one YAML file, environment variables and
// command-line flags into one text value per key.
//
// Keys are compared in lower case. Nested YAML maps give dotted keys
// ("client: {segment-size: 1MiB}" is "client.segment-size"); flat dotted keys
// work as well. A key's value is, in this order of precedence: the bound
// flag's value when the flag was changed on the command line, the
// environment variable (prefix, "_", the key upper-cased with "." and "-"
// replaced by "_"; set but empty counts as unset), the file's value, the
// bound flag's current value.
//
// Thread safety: a Reader is used by one thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.h"
#include "platform/errs/errs.h"

namespace nyrda::config {

enum class Source { None, Flag, Env, File, Default };

struct Lookup {
  std::string value;
  Source source = Source::None;
};

class Reader {
 public:
  // "NYRDA" makes client.max-inline-size read NYRDA_CLIENT_MAX_INLINE_SIZE.
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }
  // The variable name that a key is read from.
  std::string EnvName(std::string_view key) const;

  // Binds every flag of the set under its own name. Fails on a null flag.
  Status BindFlags(const cli::FlagSet& flags);
  Status BindFlag(std::string_view key, cli::Flag* flag);

  // Reads and parses a YAML file; a failure leaves nothing read.
  // Errors: "open <path>: <reason>", "read <path>: <reason>" (also for a
  // file over 16 MiB), "While parsing config: <reason>" (also for more than
  // 100000 entries, as aliases that repeat maps over and over can give).
  Status ReadFile(const std::string& path);
  // Parses YAML text (for tests and callers with text in hand).
  Status ReadText(std::string_view text);
  // The keys of the file (lower case, dotted).
  std::vector<std::string> FileKeys() const;

  // Every key known: bound flags and keys of the file, sorted.
  std::vector<std::string> AllKeys() const;
  // The merged value of a key, or Source::None when nothing gives one (or the
  // file holds a value that is not a scalar).
  Lookup Get(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key).source != Source::None; }

 private:
  std::string env_prefix_;
  std::map<std::string, cli::Flag*> flags_;
  // File values; nullopt for a key whose value is not a scalar.
  std::map<std::string, std::optional<std::string>> file_;
};

// Expands $NAME and ${NAME} through mapping, as a shell would: a "$" that
// introduces no name stays, bad syntax ("${", "${}") is dropped.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping);
// Expand with the process environment.
std::string ExpandEnv(std::string_view s);

}  // namespace nyrda::config
