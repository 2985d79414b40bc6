// The command-line layer: nested commands, typed flags, persistent and
// process-wide flags, annotations, and the parser's error and usage output.
//
// Flags: a FlagSet maps names to shared Flag records. A flag's Value parses
// and prints text and names its type ("string", "int", "bool", "duration",
// "memory.Size", ...). Parsing accepts "--name=value", "--name value",
// "--bool" (true), "-s value", "-svalue", grouped short booleans "-abc", and
// "--" to end the flags; non-flag arguments may be interspersed. Setting a
// flag from the command line (or through FlagSet::Set) marks it changed.
//
// Commands: a tree of Command objects. Execute on the root finds the
// command named by the leading non-flag arguments, merges into its flags the
// persistent flags of itself and its ancestors and the process-wide
// CommandLine() set, adds the help flag ("-h, --help"), parses the rest and
// runs the command's run handler. A root with subcommands gets a "help"
// subcommand (annotated "cli.help-command" = "true"). Failures (unknown command or flag, bad
// value, a run handler's error) are printed as "Error: <text>" followed by
// the command's usage on the error stream and returned.
//
// Thread safety: commands and flag sets are built and executed on one
// thread; flag values are then read by any thread (not written).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::cli {

// A flag's value: parses and prints text and names its type.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string Type() const = 0;
};

// A Value over any object of a type with String(), Set(text) and Type().
template <typename T>
class ValueOf : public Value {
 public:
  explicit ValueOf(T* p) : p_(p) {}
  std::string String() const override { return std::string(p_->String()); }
  Status Set(std::string_view text) override { return p_->Set(text); }
  std::string Type() const override { return std::string(T::Type()); }

 private:
  T* p_;
};

// Values of the built-in types, writing into the given variables.
std::unique_ptr<Value> NewBoolValue(bool* p);
std::unique_ptr<Value> NewStringValue(std::string* p);
std::unique_ptr<Value> NewIntValue(int* p);
std::unique_ptr<Value> NewInt64Value(int64_t* p);
std::unique_ptr<Value> NewUintValue(unsigned* p);
std::unique_ptr<Value> NewUint64Value(uint64_t* p);
std::unique_ptr<Value> NewFloat64Value(double* p);
std::unique_ptr<Value> NewDurationValue(std::chrono::nanoseconds* p);

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::shared_ptr<Value> value;
  std::string def_value;       // the default in text form
  std::string no_opt_def_val;  // value used when given without one ("true" for bools)
  bool changed = false;
  bool hidden = false;
  std::map<std::string, std::vector<std::string>> annotations;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}

  // Adds a flag record (shared: the same flag may be in several sets). A
  // name that is already there is not replaced.
  void AddFlag(std::shared_ptr<Flag> f);
  // Adds every flag of other whose name is not here yet.
  void AddFlagSet(const FlagSet& other);

  // Defines a flag over a value; the default text is the value's current
  // text. Redefining a name stops the program (a fault of the program).
  Flag& Var(std::unique_ptr<Value> v, std::string_view name, std::string_view usage,
            std::string_view shorthand = "");
  Flag& BoolVar(bool* p, std::string_view name, bool def, std::string_view usage,
                std::string_view shorthand = "");
  Flag& StringVar(std::string* p, std::string_view name, std::string_view def,
                  std::string_view usage, std::string_view shorthand = "");
  Flag& IntVar(int* p, std::string_view name, int def, std::string_view usage);
  Flag& Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  Flag& UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage);
  Flag& Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  Flag& Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  Flag& DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                    std::chrono::nanoseconds def, std::string_view usage);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view s) const;
  bool HasFlags() const { return !flags_.empty(); }
  // Sets a flag's value from text and marks it changed.
  Status Set(std::string_view name, std::string_view value);
  bool Changed(std::string_view name) const;
  Status SetAnnotation(std::string_view name, std::string_view key,
                       std::vector<std::string> values);
  // Every flag, sorted by name.
  std::vector<Flag*> All() const;
  void VisitAll(const std::function<void(Flag&)>& fn) const;

  // Parses arguments; the non-flag ones are kept in Args(). A help flag
  // ("help") that is given makes Parse return ok with HelpRequested().
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  // The usage lines of the visible flags, one per flag, aligned.
  std::string FlagUsages() const;

 private:
  Status ParseLong(const std::string& arg, const std::vector<std::string>& args, size_t& i);
  Status ParseShort(const std::string& arg, const std::vector<std::string>& args, size_t& i);
  Status SetFromArg(Flag& f, std::string_view value, std::string_view shown);

  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The process-wide flag set that every command offers.
FlagSet& CommandLine();

class Command;
using RunE = std::function<Status(Command&, const std::vector<std::string>&)>;
using Run = std::function<void(Command&, const std::vector<std::string>&)>;
using ArgsCheck = std::function<Status(Command&, const std::vector<std::string>&)>;

// Positional-argument rules.
Status NoArgs(Command& c, const std::vector<std::string>& args);
Status ArbitraryArgs(Command& c, const std::vector<std::string>& args);
// Every argument must be one of the command's valid_args.
Status OnlyValidArgs(Command& c, const std::vector<std::string>& args);

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;

  std::string use;  // "name [args]"
  std::string short_help;
  std::string long_help;
  std::vector<std::string> aliases;
  std::vector<std::string> valid_args;
  std::map<std::string, std::string> annotations;
  RunE run_e;      // the error-returning run handler
  Run run;         // a plain run handler
  ArgsCheck args;  // positional-argument rule; default: legacy rule
  bool hidden = false;
  bool silence_errors = false;
  bool silence_usage = false;

  // The first word of use.
  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;

  Command* AddCommand(std::shared_ptr<Command> c);
  const std::vector<std::shared_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* Root();
  bool Runnable() const { return bool(run_e) || bool(run); }

  // The command's local flags (after execution: with the inherited ones).
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // Persistent flags of the ancestors and the process-wide set.
  FlagSet InheritedFlags();
  // Merges own persistent, ancestors' persistent and process-wide flags
  // into Flags() (those missing); done by Execute, exposed for tests.
  void MergePersistentFlags();

  // Output and error streams (standard output and error by default).
  void SetOut(std::ostream* o) { out_ = o; }
  void SetErr(std::ostream* e) { err_ = e; }
  std::ostream& OutOrStdout();
  std::ostream& ErrOrStderr();

  std::string UsageString();
  std::string HelpString();

  // Runs the tree from the root with the given arguments (without the
  // program name). Returns the error it printed, if any.
  Status Execute(const std::vector<std::string>& args);
  // The command the last Execute ran (or tried to).
  Command* Executed() { return executed_; }

 private:
  Result<std::pair<Command*, std::vector<std::string>>> Find(const std::vector<std::string>& args);
  Status ExecuteThis(const std::vector<std::string>& args);
  void InitHelpFlag();
  void InitHelpCommand();
  std::string Suggestions(const std::string& arg);

  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  Command* executed_ = nullptr;
  bool help_ = false;
};

// The program's arguments, its own path first: those given to
// SetProgramArgs, else the process's command line as the system reports it.
std::vector<std::string> ProgramArgs();
void SetProgramArgs(std::vector<std::string> args);

// Shown when the program is started from a desktop instead of a console on
// systems that have one; kept for the program to set, never shown here.
extern std::string MousetrapHelpText;

}  // namespace nyrda::cli
