/*
 * Implements a command line: typed flag values, flag sets that parse arguments, and a tree of
 * commands with help and error output. Execute starts at the root, adds the help command, lets
 * Find follow the words down the tree and hands what remains to ExecuteThis, which parses flags,
 * applies the argument rule and calls the command's function. Merging a flag set into another
 * shares the Flag objects instead of copying them, so a value set through one set shows in the
 * others. A command's inherited flags have to be merged before it parses or prints usage.
 */
#include "platform/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/format/format.h"
#include "platform/sync/mutex.h"

namespace nyrda::cli {

std::string MousetrapHelpText;

// ---------------------------------------------------------------- program arguments

namespace {
struct ArgsHolder {
  sync::Mutex mu;
  // Unset means that the arguments are read from the system. An empty list that was set on purpose
  // is still returned as it is.
  std::optional<std::vector<std::string>> args NY_GUARDED_BY(mu);
};
ArgsHolder& Args() {
  static auto* h = new ArgsHolder();  // never destroyed
  return *h;
}
}  // namespace

// Returns the list given to SetProgramArgs if there is one, otherwise the process's own arguments
// with the program name first. The lock is dropped before the file is read, and the result is not
// stored, so each such call reads again.
std::vector<std::string> ProgramArgs() {
  {
    sync::MutexLock g(Args().mu);
    if (Args().args) return *Args().args;
  }
  std::vector<std::string> out;
  // The kernel ends every argument with a zero byte, so reading up to '\0' keeps spaces, newlines
  // and empty arguments intact.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

void SetProgramArgs(std::vector<std::string> args) {
  sync::MutexLock g(Args().mu);
  Args().args = std::move(args);
}

// ---------------------------------------------------------------- values

namespace {

// Like the other value classes here, it borrows a pointer to the caller's variable, which must
// outlive the flag. The variable is written only after the text has parsed, so a bad argument
// leaves the old value.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view t) override {
    auto v = format::ParseBool(t);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string Type() const override { return "bool"; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view t) override {
    *p_ = t;
    return Ok();
  }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

// One template serves all integer flags. Bits is the range asked of the parser and has to fit T,
// or the cast would drop digits. The type name is passed in because help text and the zero-default
// test go by it.
template <typename T, bool Signed, int Bits>
class IntegerValue : public Value {
 public:
  IntegerValue(T* p, std::string type) : p_(p), type_(std::move(type)) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view t) override {
    if constexpr (Signed) {
      auto v = format::ParseInt(t, 0, Bits);
      if (!v) return std::unexpected(v.error());
      *p_ = static_cast<T>(*v);
    } else {
      auto v = format::ParseUint(t, 0, Bits);
      if (!v) return std::unexpected(v.error());
      *p_ = static_cast<T>(*v);
    }
    return Ok();
  }
  std::string Type() const override { return type_; }

 private:
  T* p_;
  std::string type_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  std::string String() const override { return format::FormatFloat(*p_); }
  Status Set(std::string_view t) override {
    // strtod needs a terminated string, which a string_view does not promise.
    std::string s(t);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // strtod skips leading blanks and stops quietly at the first bad character. Checking the first
    // character and the end position turns " 1", "1x" and the empty string into errors.
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])))
      return std::unexpected(
          Error(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", format::Quote(t))));
    *p_ = v;
    return Ok();
  }
  std::string Type() const override { return "float64"; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return format::FormatDuration(*p_); }
  Status Set(std::string_view t) override {
    auto v = format::ParseDuration(t);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// For mistakes in the program's own flag definitions, not for user input. _Exit runs no
// destructors or exit handlers, hence the explicit flush.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

std::unique_ptr<Value> NewBoolValue(bool* p) { return std::make_unique<BoolValue>(p); }
std::unique_ptr<Value> NewStringValue(std::string* p) { return std::make_unique<StringValue>(p); }
std::unique_ptr<Value> NewIntValue(int* p) {
  return std::make_unique<IntegerValue<int, true, 32>>(p, "int");
}
std::unique_ptr<Value> NewInt64Value(int64_t* p) {
  return std::make_unique<IntegerValue<int64_t, true, 64>>(p, "int64");
}
std::unique_ptr<Value> NewUintValue(unsigned* p) {
  return std::make_unique<IntegerValue<unsigned, false, 32>>(p, "uint");
}
std::unique_ptr<Value> NewUint64Value(uint64_t* p) {
  return std::make_unique<IntegerValue<uint64_t, false, 64>>(p, "uint64");
}
std::unique_ptr<Value> NewFloat64Value(double* p) { return std::make_unique<Float64Value>(p); }
std::unique_ptr<Value> NewDurationValue(std::chrono::nanoseconds* p) {
  return std::make_unique<DurationValue>(p);
}

// ---------------------------------------------------------------- flag sets

void FlagSet::AddFlag(std::shared_ptr<Flag> f) {
  if (!f) return;
  flags_.try_emplace(f->name, std::move(f));
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  // Merging a set into itself would walk the map while trying to insert into it.
  if (&other == this) return;
  for (const auto& [name, f] : other.flags_) AddFlag(f);
}

// Registers a new flag and returns a reference to the shared object, which merging into other sets
// does not move. A repeated name or a shorthand longer than one character ends the process.
Flag& FlagSet::Var(std::unique_ptr<Value> v, std::string_view name, std::string_view usage,
                   std::string_view shorthand) {
  if (flags_.count(name))
    Die(fmt::format("{} flag redefined: {}", name_.empty() ? "" : name_, name));
  if (shorthand.size() > 1)
    Die(fmt::format("{} shorthand is more than one ASCII character", format::Quote(shorthand)));
  auto f = std::make_shared<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->usage = usage;
  // The default shown in help is whatever the variable holds now. That is why the typed helpers
  // below assign the default before they call this.
  f->def_value = v->String();
  // Lets a bare "--verbose" mean true. It also means that a bool never takes the next argument as
  // its value, so "--verbose false" leaves "false" as a plain argument.
  if (v->Type() == "bool") f->no_opt_def_val = "true";
  f->value = std::move(v);
  Flag& ref = *f;
  flags_.emplace(std::string(name), std::move(f));
  return ref;
}

Flag& FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage,
                       std::string_view shorthand) {
  *p = def;
  return Var(NewBoolValue(p), name, usage, shorthand);
}
Flag& FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                         std::string_view usage, std::string_view shorthand) {
  *p = def;
  return Var(NewStringValue(p), name, usage, shorthand);
}
Flag& FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  return Var(NewIntValue(p), name, usage);
}
Flag& FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  return Var(NewInt64Value(p), name, usage);
}
Flag& FlagSet::UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage) {
  *p = def;
  return Var(NewUintValue(p), name, usage);
}
Flag& FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  return Var(NewUint64Value(p), name, usage);
}
Flag& FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  return Var(NewFloat64Value(p), name, usage);
}
Flag& FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                           std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  return Var(NewDurationValue(p), name, usage);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::ShorthandLookup(std::string_view s) const {
  // Flags without a shorthand store an empty one, so an empty search would match the first of
  // those.
  if (s.empty()) return nullptr;
  for (const auto& [n, f] : flags_)
    if (f->shorthand == s) return f.get();
  return nullptr;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return std::unexpected(Error(fmt::format("no such flag -{}", name)));
  // The flag is marked as changed only when the value was accepted.
  auto st = f->value->Set(value);
  if (!st) return st;
  f->changed = true;
  return Ok();
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

Status FlagSet::SetAnnotation(std::string_view name, std::string_view key,
                              std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (!f) return std::unexpected(Error(fmt::format("no such flag -{}", name)));
  f->annotations[std::string(key)] = std::move(values);
  return Ok();
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& [n, f] : flags_) out.push_back(f.get());
  return out;
}

// Walks a list of pointers taken beforehand, so fn may add flags to this set without upsetting the
// loop. Flags added that way are not visited.
void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : All()) fn(*f);
}

// Sets a value that came from the command line. It differs from Set in that the error names the
// flag in the form the user knows, such as "-p, --port".
Status FlagSet::SetFromArg(Flag& f, std::string_view value, std::string_view shown) {
  auto st = f.value->Set(value);
  if (!st)
    return std::unexpected(
        Error(fmt::format("invalid argument {} for {} flag: {}", format::Quote(value),
                          format::Quote(shown), st.error().Text())));
  f.changed = true;
  return Ok();
}

// Handles one argument that starts with "--". "--port=80" splits at the first '=' into "port" and
// "80". "--port 80" takes the following argument and moves i past it, so that Parse does not see
// it again.
Status FlagSet::ParseLong(const std::string& arg, const std::vector<std::string>& args, size_t& i) {
  std::string body = arg.substr(2);
  std::string name = body;
  // Optional so that "--name=", an explicit empty value, differs from "--name", which still needs
  // one.
  std::optional<std::string> value;
  if (auto eq = body.find('='); eq != std::string::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
  }
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return std::unexpected(Error(fmt::format("bad flag syntax: {}", arg)));
  Flag* f = Lookup(name);
  if (!f) return std::unexpected(Error(fmt::format("unknown flag: --{}", name)));
  std::string shown = f->shorthand.empty() ? "--" + f->name : "-" + f->shorthand + ", --" + f->name;
  if (value) return SetFromArg(*f, *value, shown);
  // Tested before the next argument is considered: a flag with a stand-alone value accepts another
  // one only through '='.
  if (!f->no_opt_def_val.empty()) return SetFromArg(*f, f->no_opt_def_val, shown);
  if (i + 1 < args.size()) {
    i++;
    return SetFromArg(*f, args[i], shown);
  }
  return std::unexpected(Error(fmt::format("flag needs an argument: {}", arg)));
}

// Handles one argument of joined shorthands, working from the left. With v a bool and p an int,
// "-vp80" sets v to true, leaves "p80", and then gives "80" to p.
Status FlagSet::ParseShort(const std::string& arg, const std::vector<std::string>& args,
                           size_t& i) {
  std::string shorts = arg.substr(1);
  while (!shorts.empty()) {
    std::string c = shorts.substr(0, 1);
    Flag* f = ShorthandLookup(c);
    if (!f)
      return std::unexpected(Error(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts)));
    std::string shown = "-" + f->shorthand + ", --" + f->name;
    // Has to come before the stand-alone case. Otherwise "-v=false" would set v to true and then
    // look for a flag called "=".
    if (shorts.size() > 2 && shorts[1] == '=') {
      return SetFromArg(*f, shorts.substr(2), shown);
    }
    if (!f->no_opt_def_val.empty()) {
      NY_RETURN_IF_ERROR(SetFromArg(*f, f->no_opt_def_val, shown));
      shorts = shorts.substr(1);
      continue;
    }
    // A flag that needs a value takes all the remaining characters, so nothing after it is read as
    // a shorthand.
    if (shorts.size() > 1) return SetFromArg(*f, shorts.substr(1), shown);
    if (i + 1 < args.size()) {
      i++;
      return SetFromArg(*f, args[i], shown);
    }
    return std::unexpected(Error(fmt::format("flag needs an argument: '{}' in -{}", c, shorts)));
  }
  return Ok();
}

// Flags and plain arguments may be mixed in any order. Only the plain arguments are cleared first;
// flag values and changed marks from an earlier run stay. The first error stops the parse, with
// the flags before it already set.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" and an empty string are plain arguments.
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    if (a == "--") {
      // Everything after "--" is plain, even if it starts with a dash. The "--" itself is dropped.
      for (size_t k = i + 1; k < args.size(); k++) args_.push_back(args[k]);
      break;
    }
    if (a[1] == '-') {
      NY_RETURN_IF_ERROR(ParseLong(a, args, i));
    } else {
      NY_RETURN_IF_ERROR(ParseShort(a, args, i));
    }
  }
  return Ok();
}

namespace {

// Decides whether help leaves out the "(default ...)" part. It compares text, so each case has to
// match what that type's String prints for zero.
bool DefaultIsZero(const Flag& f) {
  std::string t = f.value->Type();
  const std::string& d = f.def_value;
  if (t == "bool") return d == "false";
  if (t == "duration") return d == "0" || d == "0s";
  if (t == "int" || t == "int64" || t == "uint" || t == "uint64" || t == "float64") return d == "0";
  if (t == "string") return d.empty();
  return d.empty() || d == "0" || d == "<nil>" || d == "[]";
}

// The type word shown after a flag's name in help. Sized types lose their width, and a bool shows
// none because it needs no value.
std::string TypeShown(const Flag& f) {
  std::string t = f.value->Type();
  if (t == "bool") return "";
  if (t == "float64") return "float";
  if (t == "int64") return "int";
  if (t == "uint64") return "uint";
  return t;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// Builds the help lines in two passes, since the usage column can be placed only when the longest
// left part is known. A zero byte marks the split between the two parts until then.
std::string FlagSet::FlagUsages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Flag* f : All()) {
    if (f->hidden) continue;
    std::string line =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string t = TypeShown(*f);
    if (!t.empty()) line += " " + t;
    // Shows the value used when none is given, as in "[=5]". Bools are left out because theirs is
    // always true.
    if (!f->no_opt_def_val.empty() && f->value->Type() != "bool") {
      line += f->value->Type() == "string" ? "[=\"" + f->no_opt_def_val + "\"]"
                                           : "[=" + f->no_opt_def_val + "]";
    }
    maxlen = std::max(maxlen, line.size() + 1);  // counts the separator
    line += '\0';
    line += f->usage;
    if (!DefaultIsZero(*f)) {
      line += f->value->Type() == "string" ? " (default " + format::Quote(f->def_value) + ")"
                                           : " (default " + f->def_value + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    // With "  -h, --help" (12 characters) and "      --port int" (16), maxlen is 17. The filler is
    // 5 and 1 spaces, and with the two fixed ones both usages start at column 19.
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " +
           line.substr(sidx + 1) + "\n";
  }
  return out;
}

// Flags that belong to the process as a whole. Every command merges this set last, so its own
// flags and those of its ancestors win over equal names here.
FlagSet& CommandLine() {
  static auto* fs = new FlagSet("process");  // never destroyed
  return *fs;
}

// ---------------------------------------------------------------- argument rules

Status NoArgs(Command& c, const std::vector<std::string>& args) {
  if (!args.empty())
    return std::unexpected(Error(fmt::format("unknown command {} for {}", format::Quote(args[0]),
                                             format::Quote(c.CommandPath()))));
  return Ok();
}

Status ArbitraryArgs(Command&, const std::vector<std::string>&) { return Ok(); }

// Accepts an empty argument list, but refuses every argument when valid_args is empty.
Status OnlyValidArgs(Command& c, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (std::find(c.valid_args.begin(), c.valid_args.end(), a) == c.valid_args.end())
      return std::unexpected(Error(fmt::format("invalid argument {} for {}", format::Quote(a),
                                               format::Quote(c.CommandPath()))));
  }
  return Ok();
}

// ---------------------------------------------------------------- commands

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

// Adds "[flags]" only if a visible flag exists and the use text does not already say it. It looks
// at the merged set, so the flags should have been merged before.
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool has_flags = false;
  for (Flag* f : const_cast<Command*>(this)->flags_.All())
    if (!f->hidden) has_flags = true;
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// The parent shares ownership of the child, while the child keeps a plain pointer back, so the
// parent must stay alive and in place. The returned pointer stays valid when more children are
// added.
Command* Command::AddCommand(std::shared_ptr<Command> c) {
  c->parent_ = this;
  children_.push_back(std::move(c));
  return children_.back().get();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// Collects what comes from above, nearest ancestor first, so a closer definition hides a farther
// one. The command's own persistent flags are not part of it.
FlagSet Command::InheritedFlags() {
  FlagSet out;
  for (Command* p = parent_; p; p = p->parent_) out.AddFlagSet(p->persistent_);
  out.AddFlagSet(CommandLine());
  return out;
}

// Puts all flags the command accepts into flags_, with its own first and then outwards. Repeating
// it is harmless and picks up flags that were added to an ancestor in the meantime.
void Command::MergePersistentFlags() {
  flags_.AddFlagSet(persistent_);
  for (Command* p = parent_; p; p = p->parent_) flags_.AddFlagSet(p->persistent_);
  flags_.AddFlagSet(CommandLine());
}

// The nearest command with a stream of its own decides, so setting one on the root covers the
// whole tree.
std::ostream& Command::OutOrStdout() {
  for (Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}

std::ostream& Command::ErrOrStderr() {
  for (Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

void Command::InitHelpFlag() {
  // Merging first shows whether "help" or the letter h is already taken. Defining a second "help"
  // would end the process, and a taken h leaves the new flag with its long name only.
  MergePersistentFlags();
  if (!flags_.Lookup("help")) {
    std::string usage = "help for " + Name();
    flags_.BoolVar(&help_, "help", false, usage, flags_.ShorthandLookup("h") ? "" : "h");
  }
}

std::string Command::UsageString() {
  InitHelpFlag();
  std::string out = "Usage:";
  bool has_subs = false;
  // The name column is at least 11 wide and grows with the longest child name, hidden children
  // included.
  size_t pad = 11;
  std::vector<Command*> subs;
  for (auto& c : children_) {
    // A child is listed if it is not hidden and can either run or lead to commands below it.
    bool available = !c->hidden && (c->Runnable() || !c->children_.empty());
    if (available || c->Name() == "help") subs.push_back(c.get());
    if (available) has_subs = true;
    pad = std::max(pad, c->Name().size());
  }
  std::sort(subs.begin(), subs.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  if (Runnable()) out += "\n  " + UseLine();
  if (has_subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
  }
  if (has_subs) {
    out += "\n\nAvailable Commands:";
    for (Command* c : subs) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_help);
  }
  FlagSet inherited = InheritedFlags();
  // Local flags: those of Flags() that are not inherited from elsewhere.
  std::string local_usages, inherited_usages;
  {
    FlagSet l, in;
    for (Flag* f : flags_.All()) {
      // A flag that is also in the command's own persistent set counts as local, even when an
      // ancestor has one of the same name.
      bool from_parent = inherited.Lookup(f->name) && !persistent_.Lookup(f->name);
      // The empty owner makes this pointer share no ownership. The two sets live only in this
      // block, while flags_ keeps the flags alive.
      std::shared_ptr<Flag> ptr(std::shared_ptr<Flag>{}, f);  // non-owning view
      if (from_parent)
        in.AddFlag(ptr);
      else
        l.AddFlag(ptr);
    }
    local_usages = TrimRight(l.FlagUsages());
    inherited_usages = TrimRight(in.FlagUsages());
  }
  if (!local_usages.empty()) out += "\n\nFlags:\n" + local_usages;
  if (!inherited_usages.empty()) out += "\n\nGlobal Flags:\n" + inherited_usages;
  if (has_subs)
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::HelpString() {
  std::string out;
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageString();
  return out;
}

// Adds a "help" command once, and only where there are subcommands to explain. A program's own
// "help" is found first and kept.
void Command::InitHelpCommand() {
  if (children_.empty()) return;
  for (auto& c : children_)
    if (c->Name() == "help") return;
  auto help = std::make_shared<Command>();
  help->use = "help [command]";
  help->short_help = "Help about any command";
  help->annotations["cli.help-command"] = "true";
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    Name() + " help [path to command] for full details.";
  help->run = [](Command& c, const std::vector<std::string>& args) {
    Command* root = c.Root();
    auto found = root->Find(args);
    // Find can stop at the root without an error when the root has an argument rule. Words that
    // led nowhere are then an unknown topic, while plain "help" describes the root.
    if (!found || (found->first == root && !args.empty())) {
      c.OutOrStdout() << fmt::format("Unknown help topic {}\n",
                                     format::Quote(fmt::format("{}", fmt::join(args, " "))));
      c.OutOrStdout() << root->UsageString();
      return;
    }
    found->first->InitHelpFlag();
    c.OutOrStdout() << found->first->HelpString();
  };
  AddCommand(std::move(help));
}

// Offers visible children whose name is within two edits of arg, ignoring case, or starts with
// arg. "srve" finds "serve" by one edit; "se" is three edits away but matches as a prefix.
std::string Command::Suggestions(const std::string& arg) {
  auto lev = [](const std::string& a, const std::string& b) {
    std::vector<size_t> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) d[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
      // The edit-distance table is kept as a single row. prev holds the diagonal value from the
      // row above, which writing d[j] would otherwise destroy.
      size_t prev = d[0];
      d[0] = i;
      for (size_t j = 1; j <= b.size(); j++) {
        size_t tmp = d[j];
        d[j] = std::min({d[j] + 1, d[j - 1] + 1,
                         prev + (std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1)});
        prev = tmp;
      }
    }
    return d[b.size()];
  };
  std::vector<std::string> found;
  for (auto& c : children_) {
    if (c->hidden) continue;
    std::string n = c->Name();
    if (lev(arg, n) <= 2 || n.rfind(arg, 0) == 0) found.push_back(n);
  }
  if (found.empty()) return "";
  std::string s = "\n\nDid you mean this?\n";
  for (const auto& n : found) s += "\t" + n + "\n";
  return s;
}

namespace {

// The positions of the arguments that are neither flags nor the values of
// flags that take one.
std::vector<size_t> PlainPositions(const std::vector<std::string>& args, const FlagSet& flags) {
  std::vector<size_t> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Words after "--" are never command names, so the search ends here.
    if (a == "--") break;
    if (a.size() >= 2 && a[0] == '-') {
      if (a[1] == '-') {
        if (a.find('=') == std::string::npos) {
          Flag* f = flags.Lookup(a.substr(2));
          // Skips the flag's value. A flag not known in this set is assumed to take none, so its
          // value would be counted as plain; this is why Find merges flags before each search.
          if (f && f->no_opt_def_val.empty()) i++;
        }
      } else if (a.size() == 2) {
        Flag* f = flags.ShorthandLookup(a.substr(1));
        if (f && f->no_opt_def_val.empty()) i++;
      }
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// Drops flags (and the values of flags that take one) from args.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const FlagSet& flags) {
  std::vector<std::string> out;
  for (size_t i : PlainPositions(args, flags)) out.push_back(args[i]);
  return out;
}

}  // namespace

// Walks down by name or alias and returns the deepest match with the arguments left over, flags
// included. For "--config a.yaml serve --port 80", with config taking a value, the root picks the
// word at index 2 and removes it; serve then knows port, finds no plain word and ends the walk.
Result<std::pair<Command*, std::vector<std::string>>> Command::Find(
    const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Each level brings its own flags, and they decide which words are values, so the positions
    // are worked out anew for every command.
    c->MergePersistentFlags();
    auto plain = PlainPositions(rest, c->flags_);
    if (plain.empty()) break;
    const std::string& word = rest[plain[0]];
    Command* next = nullptr;
    for (auto& ch : c->children_) {
      if (ch->Name() == word ||
          std::find(ch->aliases.begin(), ch->aliases.end(), word) != ch->aliases.end()) {
        next = ch.get();
        break;
      }
    }
    if (!next) break;
    // The command's own word goes, not an equal flag value before it.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(plain[0]));
    c = next;
  }
  // Only a root with subcommands and no argument rule rejects leftover words here. Below the root,
  // ExecuteThis rejects them if the command cannot run.
  if (!c->args && !c->children_.empty() && !c->parent_) {
    auto plain = StripFlags(rest, c->flags_);
    if (!plain.empty())
      return std::unexpected(
          Error(fmt::format("unknown command {} for {}{}", format::Quote(plain[0]),
                            format::Quote(c->CommandPath()), c->Suggestions(plain[0]))));
  }
  return std::make_pair(c, rest);
}

namespace {
// A marker and not a real failure: ExecuteThis returns it to ask for help text, and Execute
// recognises it and reports success.
const Error& HelpRequested() {
  static const Error* e = new Error("pflag: help requested");
  return *e;
}
}  // namespace

Status Command::ExecuteThis(const std::vector<std::string>& argv) {
  // Has to come before Parse, which would otherwise refuse "--help" and the inherited flags as
  // unknown.
  InitHelpFlag();
  NY_RETURN_IF_ERROR(flags_.Parse(argv));
  // Tested before the argument rule, so help works even with wrong arguments. "--help=false" sets
  // the flag but does not ask for help.
  if (Flag* h = flags_.Lookup("help"); h && h->changed && h->value->String() == "true")
    return std::unexpected(HelpRequested());
  const auto& rest = flags_.Args();
  if (!Runnable()) {
    if (!rest.empty())
      return std::unexpected(
          Error(fmt::format("unknown command {} for {}{}", format::Quote(rest[0]),
                            format::Quote(CommandPath()), Suggestions(rest[0]))));
    // A command that only groups others shows its help when it is called without further words.
    return std::unexpected(HelpRequested());
  }
  if (args) NY_RETURN_IF_ERROR(args(*this, rest));
  // If both functions are set, the one that can return an error is used and run is ignored.
  if (run_e) return run_e(*this, rest);
  run(*this, rest);
  return Ok();
}

Status Command::Execute(const std::vector<std::string>& argv) {
  // On a subcommand this starts over at the root, so argv has to name the path from there.
  if (parent_) return Root()->Execute(argv);
  // Added before the search so that Find can resolve "help" like any other command.
  InitHelpCommand();
  auto found = Find(argv);
  if (!found) {
    ErrOrStderr() << "Error: " << found.error().Text() << "\n";
    ErrOrStderr() << "Run '" << CommandPath() << " --help' for usage.\n";
    executed_ = this;
    return std::unexpected(found.error());
  }
  Command* cmd = found->first;
  // Recorded on the root before the command runs, so it is known even if the command fails.
  executed_ = cmd;
  auto st = cmd->ExecuteThis(found->second);
  if (!st && st.error().SameAs(HelpRequested())) {
    // Requested help goes to the normal output and counts as success, while errors and the usage
    // text after them go to the error stream.
    cmd->OutOrStdout() << cmd->HelpString();
    return Ok();
  }
  if (!st) {
    // Either the command or the root can silence the message, and likewise the usage text. The
    // error is returned in any case.
    if (!cmd->silence_errors && !silence_errors)
      cmd->ErrOrStderr() << "Error: " << st.error().Text() << "\n";
    if (!cmd->silence_usage && !silence_usage) cmd->ErrOrStderr() << cmd->UsageString() << "\n";
  }
  return st;
}

}  // namespace nyrda::cli
