// The structured, levelled logger.
//
// A Logger is a cheap handle (shared_ptr to an immutable core). Entries carry
// a level, a message, the logger's name, optionally the caller and a stack
// trace, and typed fields. Two encodings exist:
//
//   console: TIME \t LEVEL \t NAME \t CALLER \t MESSAGE \t {"field":"value"}
//            (elements whose key is empty, or that are absent, are left out;
//            the stack trace follows on the next line)
//   json:    {"L":"INFO","T":"...","N":"name","C":"dir/file.cc:12","M":"msg",
//             "field":"value","S":"stack"}
//
// Level text is upper case; time is ISO 8601 in the local zone with
// milliseconds and the zone offset ("2026-12-21T11:16:33.123+0100", "Z" for
// UTC); durations are written as text ("1.5s"); the caller in its short form
// (the source file's last directory and name, and the line).
//
// The process-wide instance is L(); ReplaceGlobals installs another one. The
// initial global logger discards everything. The "standard logger" (StdPrintf)
// writes to standard error with a date and time prefix unless it is routed
// into a structured logger with RedirectStdLog, which logs it at info level.
//
// Thread safety: every function and method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

namespace nyrda::log {

enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5,
};

// "debug", "info", ... (lower case).
std::string_view LevelString(Level l);
// "DEBUG", "INFO", ...
std::string_view LevelCapitalString(Level l);
// Accepts the lower-case names and their all-upper-case forms.
Result<Level> ParseLevel(std::string_view text);

// A flag value for a level ("log.level"); Type() is "level".
class LevelValue {
 public:
  explicit LevelValue(Level l = Level::Info) : level_(l) {}
  Level Get() const { return level_; }
  std::string String() const { return std::string(LevelString(level_)); }
  Status Set(std::string_view text);
  static std::string_view Type() { return "level"; }

 private:
  Level level_;
};

// A typed field of an entry.
struct Field {
  enum class Kind { String, Int, Uint, Float, Bool, Duration, Skip };
  std::string key;
  Kind kind = Kind::Skip;
  std::string str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Uint(std::string_view key, uint64_t value);
Field Float64(std::string_view key, double value);
Field Bool(std::string_view key, bool value);
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// The error's text under the key "error".
Field Err(const Error& e);
// An error status: nothing when ok, else Err.
Field Err(const Status& s);
Field NamedError(std::string_view key, const Error& e);

// Writes encoded lines somewhere.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one complete encoded entry (with its line ending).
  virtual void Write(std::string_view data) = 0;
  virtual Status Sync() = 0;
};

// "stdout", "stderr" or a file name (created 0666, appended to).
Result<std::shared_ptr<Sink>> OpenSink(const std::string& path);
// Several paths at once; one sink that writes to all.
Result<std::shared_ptr<Sink>> OpenSinks(const std::vector<std::string>& paths);

struct EncoderConfig {
  std::string message_key = "M";
  std::string level_key = "L";
  std::string time_key = "T";  // empty: no time
  std::string name_key = "N";
  std::string caller_key = "C";
  std::string stacktrace_key = "S";
  std::string line_ending = "\n";
};

// Settings from which Build makes a logger.
struct Config {
  Level level = Level::Info;
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::string encoding = "console";  // "console" or "json"
  EncoderConfig encoder;
  std::vector<std::string> output_paths = {"stderr"};
  std::vector<std::string> error_output_paths = {"stderr"};

  // An unknown encoding or an output that cannot be opened fails.
  Result<class Logger> Build() const;
};

// A message and where it was written; made implicitly from text at the call.
struct Msg {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> Msg(
      const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// A format string and where it was written.
template <typename... Args>
struct FormatLoc {
  template <typename S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

namespace detail {
struct Core;
}

class Logger {
 public:
  // A logger that discards everything.
  Logger();

  bool Enabled(Level l) const;
  // A child logger whose name is this one's, a dot and name (or name alone).
  Logger Named(std::string_view name) const;
  // A child logger that adds the fields to every entry.
  Logger With(std::vector<Field> fields) const;
  // A child logger that also records the caller (or not).
  Logger WithCaller(bool on) const;

  void Write(Level l, std::string_view msg, std::span<const Field> fields,
             std::source_location loc) const;

  template <typename... F>
  void Debug(Msg m, F&&... f) const {
    Emit(Level::Debug, m, std::forward<F>(f)...);
  }
  template <typename... F>
  void Info(Msg m, F&&... f) const {
    Emit(Level::Info, m, std::forward<F>(f)...);
  }
  template <typename... F>
  void Warn(Msg m, F&&... f) const {
    Emit(Level::Warn, m, std::forward<F>(f)...);
  }
  template <typename... F>
  void Error(Msg m, F&&... f) const {
    Emit(Level::Error, m, std::forward<F>(f)...);
  }
  // Written like an error, in development mode as well; it never ends the
  // process.
  template <typename... F>
  void DPanic(Msg m, F&&... f) const {
    Emit(Level::DPanic, m, std::forward<F>(f)...);
  }
  // Written, flushed, then the process aborts.
  template <typename... F>
  void Panic(Msg m, F&&... f) const {
    Emit(Level::Panic, m, std::forward<F>(f)...);
  }
  // Written, flushed, then the process exits with status 1.
  template <typename... F>
  void Fatal(Msg m, F&&... f) const {
    Emit(Level::Fatal, m, std::forward<F>(f)...);
  }

  // Printf-style ("sugared") forms with {fmt} format strings.
  template <typename... A>
  void Debugf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Emitf(Level::Debug, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Emitf(Level::Info, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Emitf(Level::Warn, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Emitf(Level::Error, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <typename... A>
  void DPanicf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Emitf(Level::DPanic, f.loc, f.fmt, std::forward<A>(a)...);
  }

  // Flushes the outputs.
  Status Sync() const;

  // Made by Config::Build or New.
  explicit Logger(std::shared_ptr<const detail::Core> core) : core_(std::move(core)) {}

 private:
  template <typename... F>
  void Emit(Level l, const Msg& m, F&&... f) const {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(F) == 0) {
      Write(l, m.text, {}, m.loc);
    } else {
      const Field fields[] = {Field(std::forward<F>(f))...};
      Write(l, m.text, fields, m.loc);
    }
  }
  template <typename... A>
  void Emitf(Level l, std::source_location loc, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(l)) return;
    std::string text = fmt::format(f, std::forward<A>(a)...);
    Write(l, text, {}, loc);
  }

  std::shared_ptr<const detail::Core> core_;
};

// A logger over a sink with the given settings (no error output of its own).
Logger New(std::shared_ptr<Sink> sink, const Config& cfg);
Logger NewNop();

// The process-wide logger.
Logger L();
// Installs a new process-wide logger; the returned function restores the
// previous one.
std::function<void()> ReplaceGlobals(Logger l);

// The plain standard logger: one line, "2006/01/02 15:04:05 " prefix, to
// standard error, unless routed into a structured logger.
void StdPrint(std::string_view line);
template <typename... A>
void StdPrintf(fmt::format_string<A...> f, A&&... a) {
  StdPrint(fmt::format(f, std::forward<A>(a)...));
}
// Routes the standard logger into l at info level; the returned function
// undoes it.
std::function<void()> RedirectStdLog(Logger l);

// For tests: a sink that keeps the written text.
class MemorySink : public Sink {
 public:
  void Write(std::string_view data) override;
  Status Sync() override { return Ok(); }
  std::string Text() const;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable sync::Mutex mu_;
  std::string text_ NY_GUARDED_BY(mu_);
};

// For tests: a logger that keeps its entries.
struct ObservedEntry {
  Level level;
  std::string logger_name;
  std::string message;
  std::vector<Field> fields;
};
class ObservedLogs {
 public:
  std::vector<ObservedEntry> All() const;
  std::vector<ObservedEntry> FilterMessage(std::string_view msg) const;
  size_t Len() const;
  void Add(ObservedEntry e);

 private:
  mutable sync::Mutex mu_;
  std::vector<ObservedEntry> entries_ NY_GUARDED_BY(mu_);
};
std::pair<Logger, std::shared_ptr<ObservedLogs>> NewObserver(Level min);

// Encoding helpers, shared with other modules' text output.
// Go-style duration text: "1.5s", "1m0s", "500ms", "0s", "1h0m0s".
std::string DurationString(std::chrono::nanoseconds d);
// Appends s as a JSON string body (no quotes), escaping as the encoders do.
void AppendJSONEscaped(std::string& out, std::string_view s);

}  // namespace nyrda::log
