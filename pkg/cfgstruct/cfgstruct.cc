#include "pkg/cfgstruct/cfgstruct.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/version/version.h"
#include "platform/config/config.h"
#include "platform/format/format.h"

namespace nyrda::cfgstruct {

// Reads key:"value" pairs from the left, cutting each one off the front. For `help:"a"
// default:"1"` and the key default, the first pass drops the help pair and the second returns 1. A
// malformed pair ends the scan, so keys after it count as absent.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') i++;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) i++;
    // The length test has to come before the two reads, since it keeps both i and i + 1 inside the
    // tag.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // Steps over the escaped character so that an escaped quote does not end the value. A
      // trailing backslash can carry i past the end, which the check after the loop catches.
      if (tag[i] == '\\') i++;
      i++;
    }
    if (i >= tag.size()) break;
    // Both quotes stay in, because Unquote is given the whole quoted literal.
    std::string_view qvalue = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    if (name == key) {
      auto v = format::Unquote(qvalue);
      if (!v) break;
      return *v;
    }
  }
  return std::nullopt;
}

std::string snakeCase(std::string_view name) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  auto is_lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto is_upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  if (name.size() < 2) {
    for (char c : name) out += lower(c);
    return out;
  }
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    out += lower(c);
    if (i + 1 < name.size()) {
      char next = name[i + 1];
      if (is_lower(c) && is_upper(next)) {
        out += '_';
      } else if (i + 2 < name.size() && is_upper(c) && is_upper(next) && is_lower(name[i + 2])) {
        out += '_';
      }
    }
  }
  return out;
}

// Works on the text alone and never looks at the file system. ".." removes the part before it;
// with nothing to remove it is dropped under a root but kept in a relative path. So "/../a" gives
// "/a", "a/../.." gives ".." and "a/.." gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Expansion comes first so that slashes and dots brought in by a variable's value are cleaned too.
std::string ExpandEnvClean(std::string_view path) { return CleanPath(config::ExpandEnv(path)); }

// Falls back to the mangled name if demangling fails. The library allocates the result with
// malloc, so it is copied and then released with free, which accepts null.
std::string Demangle(std::string_view mangled) {
  int status = 0;
  std::string m(mangled);
  char* d = abi::__cxa_demangle(m.c_str(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : m;
  std::free(d);
  return out;
}

}  // namespace

// The environment is read when the option is made, not when it is applied. Both variables are
// stored as not nested, so they have the same value at each record depth. The empty first member
// leaves the dev or release choice alone.
BindOpt ConfDir(std::string_view path) {
  std::string val = ExpandEnvClean(path);
  return BindOpt{std::nullopt, [val](std::map<std::string, confVar>& vars) {
                   vars["CONFDIR"] = confVar{val, false};
                   vars["CONFNAME"] = confVar{val, false};
                 }};
}

BindOpt IdentityDir(std::string_view path) {
  std::string val = ExpandEnvClean(path);
  return BindOpt{std::nullopt, [val](std::map<std::string, confVar>& vars) {
                   vars["IDENTITYDIR"] = confVar{val, false};
                 }};
}

BindOpt UseDevDefaults() { return BindOpt{true, nullptr}; }
BindOpt UseReleaseDefaults() { return BindOpt{false, nullptr}; }

// A bare "--name" at the very end has no value and is ignored. "--name=" sets the result back to
// empty, which a caller cannot tell from an absent flag.
std::string FindFlagEarlyIn(const std::vector<std::string>& args, std::string_view name) {
  std::string want = "--" + std::string(name);
  std::string found;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.rfind(want + "=", 0) == 0) {
      found = a.substr(want.size() + 1);
    } else if (a == want && i + 1 < args.size()) {
      found = args[i + 1];
    }
  }
  return found;
}

std::string FindFlagEarly(std::string_view name) {
  return FindFlagEarlyIn(cli::ProgramArgs(), name);
}

// Reads the choice from the raw arguments, so it is known before cmd has parsed its flags and can
// steer the defaults of flags bound next.
Result<BindOpt> TryDefaultsFlag(cli::Command& cmd) {
  static std::string* value = new std::string();  // the flag's storage; lives with the process
  std::string def = version::Build().Release ? "release" : "dev";
  auto& flags = cmd.PersistentFlags();
  // A flag already defined on this command is left as it is, so a repeated call does not define it
  // twice.
  cli::Flag* existing = flags.Lookup("defaults");
  if (!existing) {
    flags.StringVar(value, "defaults", def,
                    "determines which set of configuration defaults to use. can either be 'dev' or "
                    "'release'");
  }
  std::string given = FindFlagEarly("defaults");
  std::string choice = given;
  // Only the copy is lowered: "Release" is accepted, while the error message quotes the value as
  // typed.
  for (auto& c : choice) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (choice.empty()) choice = def;
  if (choice == "dev") return UseDevDefaults();
  if (choice == "release") return UseReleaseDefaults();
  return std::unexpected(Error(fmt::format("unsupported defaults value {}", format::Quote(given))));
}

BindOpt DefaultsFlag(cli::Command& cmd) {
  auto opt = TryDefaultsFlag(cmd);
  // Stop does not return, so the dereference below is reached only with a value.
  if (!opt) detail::Stop(opt.error());
  return *opt;
}

void SetupFlag(const log::Logger& log, cli::Command& cmd, std::string* val, std::string_view name,
               std::string_view def, std::string_view help) {
  std::string early = FindFlagEarly(name);
  // def becomes a view into early, which therefore has to live until StringVar has been called.
  if (!early.empty()) def = early;
  cmd.PersistentFlags().StringVar(val, name, def, help);
  auto st = cmd.PersistentFlags().SetAnnotation(name, "setup", {"true"});
  // A failed annotation is only logged; the flag stays defined.
  if (!st) log.Errorf("Failed to set 'setup' annotation for '{}'", name);
}

namespace detail {

// _Exit runs no destructors or exit handlers, so standard error is flushed by hand first.
[[noreturn]] void Stop(const Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

class Binder : public Walker {
 public:
  Binder(cli::FlagSet& flags, bool setup_command, bool is_dev, std::map<std::string, confVar> vars)
      : flags_(flags), setupCommand_(setup_command), isDev_(is_dev), vars_(std::move(vars)) {
    Push("", false);
  }

  Status Result() const {
    if (fault_) return std::unexpected(*fault_);
    return Ok();
  }

  // The Field overloads share one pattern: a lambda parses the default for its type and defines
  // the flag, or returns false, which Value turns into a fault. The lambda runs before Value
  // returns, so capturing by reference is enough. The flag keeps the address of f, so the record
  // has to outlive the flag set's use of it.
  void Field(std::string_view name, bool& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      auto v = format::ParseBool(def);
      if (!v) return false;
      flags_.BoolVar(&f, flag, *v, help);
      return true;
    });
  }
  void Field(std::string_view name, int& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      auto v = format::ParseInt(def, 0, 64);
      // Parsed at 64 bits and range-checked before the cast, so a default of 2147483648 becomes a
      // fault instead of a changed number.
      if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
      flags_.IntVar(&f, flag, static_cast<int>(*v), help);
      return true;
    });
  }
  void Field(std::string_view name, int64_t& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      auto v = format::ParseInt(def, 0, 64);
      if (!v) return false;
      flags_.Int64Var(&f, flag, *v, help);
      return true;
    });
  }
  void Field(std::string_view name, unsigned& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      auto v = format::ParseUint(def, 0, 64);
      // The same check for unsigned: 4294967296 is refused rather than cut to 0.
      if (!v || *v > UINT32_MAX) return false;
      flags_.UintVar(&f, flag, static_cast<unsigned>(*v), help);
      return true;
    });
  }
  void Field(std::string_view name, uint64_t& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      auto v = format::ParseUint(def, 0, 64);
      if (!v) return false;
      flags_.Uint64Var(&f, flag, *v, help);
      return true;
    });
  }
  void Field(std::string_view name, double& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      double tmp = 0;
      auto parser = cli::NewFloat64Value(&tmp);
      if (!parser->Set(def)) return false;
      flags_.Float64Var(&f, flag, tmp, help);
      return true;
    });
  }
  void Field(std::string_view name, std::string& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      // Only string defaults have variables expanded. The values come from the innermost frame, so
      // a nested variable follows the record's place in the tree. An unknown name expands to
      // nothing.
      const auto& vars = Top().resolved;
      std::string expanded = config::Expand(def, [&](std::string_view n) {
        auto it = vars.find(std::string(n));
        return it == vars.end() ? std::string() : it->second;
      });
      flags_.StringVar(&f, flag, expanded, help);
      return true;
    });
  }
  void Field(std::string_view name, std::chrono::nanoseconds& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      auto v = format::ParseDuration(def);
      if (!v) return false;
      flags_.DurationVar(&f, flag, *v, help);
      return true;
    });
  }
  void Field(std::string_view name, memory::Size& f, std::string_view tag) override {
    Value(name, tag, [&](const std::string& flag, const std::string& def, const std::string& help) {
      // Parsed into a temporary so that a bad default leaves the field untouched. The field is
      // then set by hand, because Var is passed no default.
      memory::Size tmp;
      if (!tmp.Set(def)) return false;
      f = tmp;
      flags_.Var(std::make_unique<cli::ValueOf<memory::Size>>(&f), flag, help);
      return true;
    });
  }

 protected:
  bool BeginRecord(std::string_view name, std::string_view tag, bool embedded) override {
    if (fault_) return false;
    auto info = Classify(name, tag);
    if (!info) return false;
    Push(embedded ? Top().prefix : info->flag + ".", info->setup_only);
    return true;
  }
  void EndRecord() override { frames_.pop_back(); }
  bool BeginList(std::string_view name, std::string_view tag) override {
    if (fault_) return false;
    auto info = Classify(name, tag);
    if (!info) return false;
    listFrames_.push_back({info->flag, info->setup_only});
    return true;
  }
  void BeginElement(size_t j, size_t n) override {
    const auto& l = listFrames_.back();
    size_t width = std::to_string(n).size();
    std::string digits = std::to_string(j);
    std::string prefix =
        fmt::format("{}.{}{}.", l.first, std::string(width - digits.size(), '0'), digits);
    Push(prefix, l.second);
  }
  void EndList() override { listFrames_.pop_back(); }
  void InvalidField(std::string_view name, std::string_view type, std::string_view tag) override {
    if (fault_) return;
    auto info = Classify(name, tag);
    if (!info) return;
    Fail(Error(fmt::format("invalid field type: {}", Demangle(type))));
  }

 private:
  struct Frame {
    std::string prefix;
    bool setup_only = false;
    // Variable values at this depth, worked out once when the frame is pushed.
    std::map<std::string, std::string> resolved;
  };
  struct FieldInfo {
    std::string flag;
    bool setup_only;
    bool user;
  };

  Frame& Top() { return frames_.back(); }

  // A nested variable gets the record's path appended: "/cfg" under the prefix "server.tls."
  // resolves to "/cfg/server/tls". CleanPath drops the trailing slash and, at the root, the one
  // left by the empty prefix.
  void Push(std::string prefix, bool setup_only) {
    Frame f{std::move(prefix), setup_only, {}};
    std::string sub = f.prefix;
    for (auto& c : sub)
      if (c == '.') c = '/';
    for (const auto& [k, v] : vars_)
      f.resolved[k] = v.nested ? CleanPath(v.val + "/" + sub) : v.val;
    frames_.push_back(std::move(f));
  }

  void Fail(Error e) {
    // Later faults are dropped, so the one reported is the earliest in walk order.
    if (!fault_) fault_ = std::move(e);
  }

  // The field's flag name and kind, or nullopt when it binds nothing.
  std::optional<FieldInfo> Classify(std::string_view name, std::string_view tag) {
    std::string flag = snakeCase(name);
    for (auto& c : flag)
      if (c == '_') c = '-';
    if (TagLookup(tag, "noprefix") != "true") flag = Top().prefix + flag;
    if (TagLookup(tag, "internal") == "true") return std::nullopt;
    bool setup_only = TagLookup(tag, "setup") == "true" || Top().setup_only;
    if (setup_only && !setupCommand_) return std::nullopt;
    return FieldInfo{flag, setup_only, TagLookup(tag, "user") == "true"};
  }

  std::optional<std::string> Default(std::string_view tag, const std::string& flag) {
    const char* preferred = isDev_ ? "devDefault" : "releaseDefault";
    const char* opposite = isDev_ ? "releaseDefault" : "devDefault";
    auto p = TagLookup(tag, preferred);
    auto o = TagLookup(tag, opposite);
    auto fb = TagLookup(tag, "default");
    if (p && o) {
      if (fb) {
        Fail(Error(fmt::format("{} defined along with {} fallback for {}", format::Quote(preferred),
                               format::Quote("default"), flag)));
        return std::nullopt;
      }
      return *p;
    }
    if (p) {
      Fail(Error(fmt::format("{} defined but {} missing for {}", format::Quote(preferred),
                             format::Quote(opposite), flag)));
      return std::nullopt;
    }
    if (o) {
      Fail(Error(fmt::format("{} missing but {} defined for {}", format::Quote(preferred),
                             format::Quote(opposite), flag)));
      return std::nullopt;
    }
    return fb.value_or("");
  }

  // The order matters: the name and default are settled first, then the flag is defined, and
  // annotations come last because they are attached to an existing flag. Flags defined before a
  // fault stay in the flag set.
  template <typename Define>
  void Value(std::string_view name, std::string_view tag, Define define) {
    if (fault_) return;
    auto info = Classify(name, tag);
    if (!info) return;
    auto def = Default(tag, info->flag);
    if (!def) return;
    std::string help = TagLookup(tag, "help").value_or("");
    // Looked up before defining, so that two fields with the same flag name end in a fault
    // returned to the caller.
    if (flags_.Lookup(info->flag)) {
      Fail(Error(fmt::format("flag redefined: {}", info->flag)));
      return;
    }
    if (!define(info->flag, *def, help)) {
      Fail(Error(fmt::format("invalid default value for {}: {}", info->flag, format::Quote(*def))));
      return;
    }
    if (info->setup_only) {
      auto st = flags_.SetAnnotation(info->flag, "setup", {"true"});
      if (!st) {
        Fail(Error(fmt::format("unable to set {} annotation for {}: {}", "setup", info->flag,
                               st.error().Text())));
        return;
      }
    }
    if (info->user) {
      auto st = flags_.SetAnnotation(info->flag, "user", {"true"});
      if (!st)
        Fail(Error(fmt::format("unable to set {} annotation for {}: {}", "user", info->flag,
                               st.error().Text())));
    }
  }

  cli::FlagSet& flags_;
  bool setupCommand_;
  bool isDev_;
  std::map<std::string, confVar> vars_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, bool>> listFrames_;
  std::optional<Error> fault_;
};

// Options apply in list order and later ones win: dev followed by release binds release defaults.
// Without such an option, the build kind decides. Variables set twice likewise keep the last
// value.
Status RunBinder(cli::FlagSet& flags, bool setup_command, const std::vector<BindOpt>& opts,
                 const std::function<void(Walker&)>& fn) {
  bool is_dev = !version::Build().Release;
  std::map<std::string, confVar> vars;
  for (const auto& o : opts) {
    if (o.varfn) o.varfn(vars);
    if (o.isDev) is_dev = *o.isDev;
  }
  Binder b(flags, setup_command, is_dev, std::move(vars));
  fn(b);
  return b.Result();
}

}  // namespace detail

}  // namespace nyrda::cfgstruct
