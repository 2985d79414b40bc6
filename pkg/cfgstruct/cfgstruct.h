// The configuration binder: turns tagged configuration records into flags.
//
// A configuration record describes its fields to a Walker, each with its
// field name and a tag of declared attributes in the usual `key:"value"`
// form:
//
//   struct ServerConfig {
//     std::string Address;
//     void Describe(cfgstruct::Walker& w) {
//       w.Field("Address", Address,
//               R"(help:"address to serve S3 api over" default:"127.0.0.1:7777")");
//     }
//   };
//   struct Config {
//     ServerConfig Server;
//     uplink::Config Client;   // embedded: its fields take no prefix
//     void Describe(cfgstruct::Walker& w) {
//       w.Record("Server", Server);
//       w.Embed(Client);
//     }
//   };
//
// Attributes: help, default, devDefault/releaseDefault (a pair, never with
// default), noprefix:"true", internal:"true", setup:"true", user:"true".
// Flag names are the dotted path of the snake-cased field names with "_"
// turned into "-" ("MaxInlineSize" -> "max-inline-size"). Value fields may be
// bool, int, int64_t, unsigned, uint64_t, double, std::string,
// std::chrono::nanoseconds and memory::Size; records and vectors of records
// are walked into. Each flag writes straight into its field.
//
// Faults in the records, their defaults or the options stop the program at
// start-up with a message on standard error (TryBind returns them instead).
//
// Thread safety: binding runs on the start-up thread only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "internal/memory/size.h"
#include "platform/cli/cli.h"
#include "platform/errs/errs.h"
#include "platform/log/log.h"

namespace nyrda::cfgstruct {

class Walker;

template <typename R>
concept Describable = requires(R& r, Walker& w) {
  r.Describe(w);
};

// Receives the fields of a record.
class Walker {
 public:
  virtual ~Walker() = default;

  virtual void Field(std::string_view name, bool& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, int& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, int64_t& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, unsigned& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, uint64_t& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, double& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, std::string& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, std::chrono::nanoseconds& f, std::string_view tag) = 0;
  virtual void Field(std::string_view name, memory::Size& f, std::string_view tag) = 0;
  // A value field of a type the binder does not know.
  template <typename T>
  requires(!Describable<T>) void Field(std::string_view name, T&, std::string_view tag) {
    InvalidField(name, typeid(T).name(), tag);
  }

  // A record field, walked under its own flag name.
  template <Describable R>
  void Record(std::string_view name, R& r, std::string_view tag = "") {
    if (BeginRecord(name, tag, false)) {
      r.Describe(*this);
      EndRecord();
    }
  }
  // An embedded record, walked with the enclosing prefix.
  template <Describable R>
  void Embed(R& r, std::string_view tag = "") {
    if (BeginRecord("", tag, true)) {
      r.Describe(*this);
      EndRecord();
    }
  }
  // A list of records, walked element by element ("nodes.00.", ...).
  template <Describable R>
  void List(std::string_view name, std::vector<R>& v, std::string_view tag = "") {
    if (!BeginList(name, tag)) return;
    for (size_t j = 0; j < v.size(); j++) {
      BeginElement(j, v.size());
      v[j].Describe(*this);
      EndRecord();
    }
    EndList();
  }

 protected:
  // False when the record is skipped (internal, or setup-only on an ordinary
  // command).
  virtual bool BeginRecord(std::string_view name, std::string_view tag, bool embedded) = 0;
  virtual void EndRecord() = 0;
  virtual bool BeginList(std::string_view name, std::string_view tag) = 0;
  virtual void BeginElement(size_t j, size_t n) = 0;
  virtual void EndList() = 0;
  virtual void InvalidField(std::string_view name, std::string_view type, std::string_view tag) = 0;
};

// The value of a key in a tag (`help:"text" default:"1"`), unquoted.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key);

// A binder variable for string defaults ($CONFDIR).
struct confVar {
  std::string val;
  bool nested = false;
};

struct BindOpt {
  std::optional<bool> isDev;
  std::function<void(std::map<std::string, confVar>&)> varfn;
};

// The path, expanded from the environment and cleaned, as CONFDIR and
// CONFNAME.
BindOpt ConfDir(std::string_view path);
// The same for IDENTITYDIR.
BindOpt IdentityDir(std::string_view path);
BindOpt UseDevDefaults();
BindOpt UseReleaseDefaults();

// Binds a record for an ordinary command (setup-only fields are left out).
template <Describable R>
void Bind(cli::FlagSet& flags, R* config, std::vector<BindOpt> opts = {});
// Binds a record for a setup command.
template <Describable R>
void BindSetup(cli::FlagSet& flags, R* config, std::vector<BindOpt> opts = {});
// As Bind/BindSetup, but a fault is returned instead of stopping the program.
template <Describable R>
Status TryBind(cli::FlagSet& flags, R* config, bool setup_command, std::vector<BindOpt> opts = {});

// Defines the persistent flag "defaults" on cmd and returns the option that
// its value (read early from the program's arguments) selects. An
// unsupported value stops the program.
BindOpt DefaultsFlag(cli::Command& cmd);
// As DefaultsFlag, returning the fault instead of stopping.
Result<BindOpt> TryDefaultsFlag(cli::Command& cmd);

// Defines a persistent string flag on cmd writing into *val, whose default is
// the value given on the program's command line, else def; annotated
// setup = "true".
void SetupFlag(const log::Logger& log, cli::Command& cmd, std::string* val, std::string_view name,
               std::string_view def, std::string_view help);

// The value of "--name=value" or "--name value" in the program's raw
// arguments; the last occurrence wins, as in the parser. Empty when absent.
std::string FindFlagEarly(std::string_view name);
std::string FindFlagEarlyIn(const std::vector<std::string>& args, std::string_view name);

// "MaxInlineSize" -> "max_inline_size".
std::string snakeCase(std::string_view name);
// A file path cleaned lexically ("a//b/../c/" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);

namespace detail {
class Binder;
// Runs fn over a fresh binder; returns the binder's first fault.
Status RunBinder(cli::FlagSet& flags, bool setup_command, const std::vector<BindOpt>& opts,
                 const std::function<void(Walker&)>& fn);
[[noreturn]] void Stop(const Error& e);
}  // namespace detail

template <Describable R>
Status TryBind(cli::FlagSet& flags, R* config, bool setup_command, std::vector<BindOpt> opts) {
  if (config == nullptr)
    return std::unexpected(Error("invalid config type: nullptr. Expecting pointer to struct."));
  return detail::RunBinder(flags, setup_command, opts,
                           [config](Walker& w) { config->Describe(w); });
}

template <Describable R>
void Bind(cli::FlagSet& flags, R* config, std::vector<BindOpt> opts) {
  auto st = TryBind(flags, config, false, std::move(opts));
  if (!st) detail::Stop(st.error());
}

template <Describable R>
void BindSetup(cli::FlagSet& flags, R* config, std::vector<BindOpt> opts) {
  auto st = TryBind(flags, config, true, std::move(opts));
  if (!st) detail::Stop(st.error());
}

}  // namespace nyrda::cfgstruct
