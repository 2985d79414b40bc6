/*
 * Implements structured logging: a Logger points to a shared, constant Core, and Write filters by
 * level, then either records the entry in an observer or encodes it as console or JSON text for a
 * sink. Named, With and WithCaller copy the Core and change the copy, so a Core stays as it is
 * once a Logger holds it. Locking is left to the sinks, the observer and the globals. The
 * process-wide logger and the redirect for StdPrint sit behind one mutex, and the functions that
 * set them return a closure that puts the previous value back.
 */
#include "platform/log/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/encoding/encoding.h"
#include "platform/sync/mutex.h"
#include "platform/utf8/utf8.h"

namespace nyrda::log {

namespace detail {
// Settings behind a Logger, filled in while it is built and read through a pointer to const
// afterwards. In Write the observer takes precedence over the sink. An empty stack_level means no
// stack traces.
struct Core {
  Level level = Level::Info;
  bool development = false;
  bool add_caller = false;
  std::optional<Level> stack_level;
  bool json = false;
  EncoderConfig enc;
  std::string name;
  std::vector<Field> fields;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sink> err_sink;
  std::shared_ptr<ObservedLogs> observer;
};
}  // namespace detail

using detail::Core;

// ---------------------------------------------------------------- levels

std::string_view LevelString(Level l) {
  // Without a default case, a compiler that checks enum switches can point out a missing level;
  // the return after the switch covers values cast from other integers.
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  return "unknown";
}

std::string_view LevelCapitalString(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

Result<Level> ParseLevel(std::string_view text) {
  // Tries the values -1 to 5 against both spellings: "warn" and "WARN" match, "Warn" does not. A
  // level outside this range would need wider bounds.
  for (int i = -1; i <= 5; i++) {
    auto l = static_cast<Level>(i);
    if (text == LevelString(l) || text == LevelCapitalString(l)) return l;
  }
  return std::unexpected(Error(fmt::format("unrecognized level: \"{}\"", text)));
}

Status LevelValue::Set(std::string_view text) {
  auto l = ParseLevel(text);
  if (!l) return std::unexpected(l.error());
  // Reached only after a successful parse, so bad text leaves the old level in place.
  level_ = *l;
  return Ok();
}

// ---------------------------------------------------------------- fields

Field String(std::string_view key, std::string_view value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::String;
  f.str = value;
  return f;
}
Field Int(std::string_view key, int64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Int;
  f.i = value;
  return f;
}
Field Uint(std::string_view key, uint64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Uint;
  f.u = value;
  return f;
}
Field Float64(std::string_view key, double value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Float;
  f.f = value;
  return f;
}
Field Bool(std::string_view key, bool value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Bool;
  f.b = value;
  return f;
}
Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Duration;
  f.i = value.count();
  return f;
}
Field Err(const Error& e) { return NamedError("error", e); }
Field Err(const Status& s) {
  // A successful status has no error to read, so it yields a default Field.
  if (s) return Field{};
  return Err(s.error());
}
Field NamedError(std::string_view key, const Error& e) { return String(key, e.Text()); }

// ---------------------------------------------------------------- encoding helpers

namespace {

std::string FmtFrac(uint64_t& v, int prec) {
  // Prints the fraction of v / 10^prec without trailing zeros; v becomes
  // the integer part.
  std::string digits;
  // Digits come off the low end, so print stays false over trailing zeros and turns on at the
  // first other digit. With v = 1500 and prec = 3, two zeros are dropped, the 5 is kept, and the
  // result is ".5" with v left at 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before u is printed, as it cuts u down to whole units: 2500000 ns leaves ".5" and
    // 2, giving "2.5ms".
    std::string frac = FmtFrac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FmtFrac(u, 9);
    // From here u holds seconds, then minutes, then hours, and the text grows to the left. 90 s
    // gives "30s", then "1m30s"; 3600 s gives "1h0m0s", since lower units stay even when zero.
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

void AppendJSONEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += encoding::HexEncode(std::string_view(s.data() + i, 1));
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes.
    uint32_t cp = 0;
    // Only the length is used, as valid bytes are copied unchanged. Zero marks an invalid byte,
    // which is replaced and skipped alone so that decoding resumes at the next one.
    size_t len = utf8::DecodeRune(s, i, &cp);
    if (len == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
}

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendJSONEscaped(out, s);
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  // JSON has no literals for NaN and the infinities, so they become quoted strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    std::string s = fmt::format("{}", v);
    // Exponent forms are rewritten as plain decimals. 1e+20 gets 17 zeros after the point; the
    // loop strips them, the point shields the zeros of the integer part, and then the point goes
    // as well.
    if (s.find_first_of("eE") != std::string::npos) {
      s = fmt::format("{:.17f}", v);
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    out += s;
  }
}

void AppendFieldValue(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::String:
      AppendQuoted(out, f.str);
      break;
    case Field::Kind::Int:
      out += std::to_string(f.i);
      break;
    case Field::Kind::Uint:
      out += std::to_string(f.u);
      break;
    case Field::Kind::Float:
      AppendFloat(out, f.f);
      break;
    case Field::Kind::Bool:
      out += f.b ? "true" : "false";
      break;
    case Field::Kind::Duration:
      AppendQuoted(out, DurationString(std::chrono::nanoseconds(f.i)));
      break;
    case Field::Kind::Skip:
      break;
  }
}

// Appends ,"key":value for each field; first tells whether a comma is needed.
void AppendFields(std::string& out, std::span<const Field> fields, bool& first) {
  for (const auto& f : fields) {
    // Skipped before the comma and key are written, because AppendFieldValue adds nothing for Skip
    // and a key without a value would break the JSON.
    if (f.kind == Field::Kind::Skip) continue;
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, f.key);
    out += ':';
    AppendFieldValue(out, f);
  }
}

std::string TimeText() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  out += fmt::format(".{:03d}", ts.tv_nsec / 1000000);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // off was made positive above, so the divisions yield plain digits: 19800 gives +0530, and
    // -12600 gives -0330.
    out += fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // Returns null when it cannot allocate, and the loop then prints raw addresses. The strings live
  // in this one block, so a single free releases them all.
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // Skip the logger's own frames.
  for (int i = 3; i < n; i++) {
    if (!out.empty()) out += '\n';
    out += syms ? syms[i] : fmt::format("{}", frames[i]);
  }
  free(syms);
  return out;
}

std::string EncodeConsole(const Core& c, Level l, std::string_view msg,
                          std::span<const Field> fields, const std::string& caller,
                          const std::string& stack) {
  std::string line;
  auto tab = [&] {
    if (!line.empty()) line += '\t';
  };
  const auto& e = c.enc;
  // An empty key in the config switches its column off; otherwise the console form prints the
  // value without the key.
  if (!e.time_key.empty()) {
    tab();
    line += TimeText();
  }
  if (!e.level_key.empty()) {
    tab();
    line += LevelCapitalString(l);
  }
  if (!c.name.empty() && !e.name_key.empty()) {
    tab();
    line += c.name;
  }
  if (!caller.empty() && !e.caller_key.empty()) {
    tab();
    line += caller;
  }
  if (!e.message_key.empty()) {
    tab();
    line += msg;
  }
  std::string obj;
  bool first = true;
  AppendFields(obj, c.fields, first);
  AppendFields(obj, fields, first);
  // first is still true when neither call wrote a field, and then no empty braces appear.
  if (!first) {
    tab();
    line += '{';
    line += obj;
    line += '}';
  }
  if (!stack.empty() && !e.stacktrace_key.empty()) {
    line += '\n';
    line += stack;
  }
  line += e.line_ending;
  return line;
}

std::string EncodeJSON(const Core& c, Level l, std::string_view msg, std::span<const Field> fields,
                       const std::string& caller, const std::string& stack) {
  std::string out = "{";
  bool first = true;
  // Shares first with the AppendFields calls below, so commas come out right whichever parts are
  // switched off.
  auto key = [&](const std::string& k) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, k);
    out += ':';
  };
  const auto& e = c.enc;
  if (!e.level_key.empty()) {
    key(e.level_key);
    AppendQuoted(out, LevelCapitalString(l));
  }
  if (!e.time_key.empty()) {
    key(e.time_key);
    AppendQuoted(out, TimeText());
  }
  if (!c.name.empty() && !e.name_key.empty()) {
    key(e.name_key);
    AppendQuoted(out, c.name);
  }
  if (!caller.empty() && !e.caller_key.empty()) {
    key(e.caller_key);
    AppendQuoted(out, caller);
  }
  if (!e.message_key.empty()) {
    key(e.message_key);
    AppendQuoted(out, msg);
  }
  AppendFields(out, c.fields, first);
  AppendFields(out, fields, first);
  if (!stack.empty() && !e.stacktrace_key.empty()) {
    key(e.stacktrace_key);
    AppendQuoted(out, stack);
  }
  out += '}';
  out += e.line_ending;
  return out;
}

// ---------------------------------------------------------------- sinks

class FdSink : public Sink {
 public:
  // owned is false for descriptors this sink did not open; those are neither closed nor fsynced.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view data) override {
    sync::MutexLock g(mu_);
    // write may accept only part of the data, so the loop goes on with the rest. A call
    // interrupted by a signal is repeated; another error drops what is left, as Write has no way
    // to report it.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  Status Sync() override {
    // fsync gives EINVAL for descriptors that cannot be synced, such as pipes, so that is not
    // taken as a failure.
    if (owned_ && ::fsync(fd_) != 0 && errno != EINVAL)
      return std::unexpected(Error(fmt::format("sync: {}", std::strerror(errno))));
    return Ok();
  }

 private:
  sync::Mutex mu_;  // one write at a time, so that lines never interleave
  int fd_;
  bool owned_;
};

class MultiSink : public Sink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<Sink>> s) : sinks_(std::move(s)) {}
  void Write(std::string_view data) override {
    for (auto& s : sinks_) s->Write(data);
  }
  Status Sync() override {
    std::vector<Error> errs;
    // One failing sink does not keep the others from being synced.
    for (auto& s : sinks_) {
      auto st = s->Sync();
      if (!st) errs.push_back(st.error());
    }
    return errs::CombineAll(errs);
  }

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace

Result<std::shared_ptr<Sink>> OpenSink(const std::string& path) {
  // Made once and never destroyed, so loggers on stdout share one sink and one mutex, and can
  // still write while statics are torn down.
  static auto* out = new std::shared_ptr<Sink>(std::make_shared<FdSink>(1, false));
  static auto* err = new std::shared_ptr<Sink>(std::make_shared<FdSink>(2, false));
  if (path == "stdout") return *out;
  if (path == "stderr") return *err;
  if (path.empty()) return std::unexpected(Error("open sink: empty path"));
  // O_APPEND sends each write to the current end, so several openers of one file do not overwrite
  // each other. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, true));
}

Result<std::shared_ptr<Sink>> OpenSinks(const std::vector<std::string>& paths) {
  // A single path needs no fan-out. An empty list gives a MultiSink without targets, which
  // discards its input.
  if (paths.size() == 1) return OpenSink(paths[0]);
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const auto& p : paths) {
    auto s = OpenSink(p);
    if (!s) return std::unexpected(s.error());
    sinks.push_back(*s);
  }
  return std::shared_ptr<Sink>(std::make_shared<MultiSink>(std::move(sinks)));
}

void MemorySink::Write(std::string_view data) {
  sync::MutexLock g(mu_);
  text_.append(data);
}
std::string MemorySink::Text() const {
  sync::MutexLock g(mu_);
  return text_;
}
std::vector<std::string> MemorySink::Lines() const {
  // Works on a copy taken under the lock, so the parsing does not hold it. "a\n\nb\n" gives "a",
  // "" and "b": a final newline adds no empty line.
  std::string t = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < t.size()) {
    size_t nl = t.find('\n', start);
    if (nl == std::string::npos) nl = t.size();
    lines.push_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}
void MemorySink::Clear() {
  sync::MutexLock g(mu_);
  text_.clear();
}

std::vector<ObservedEntry> ObservedLogs::All() const {
  sync::MutexLock g(mu_);
  return entries_;
}
std::vector<ObservedEntry> ObservedLogs::FilterMessage(std::string_view msg) const {
  sync::MutexLock g(mu_);
  std::vector<ObservedEntry> out;
  for (const auto& e : entries_)
    if (e.message == msg) out.push_back(e);
  return out;
}
size_t ObservedLogs::Len() const {
  sync::MutexLock g(mu_);
  return entries_.size();
}
void ObservedLogs::Add(ObservedEntry e) {
  sync::MutexLock g(mu_);
  entries_.push_back(std::move(e));
}

// ---------------------------------------------------------------- logger

Result<Logger> Config::Build() const {
  bool json;
  // Checked before any sink is opened, so a bad encoding name creates no files.
  if (encoding == "console") {
    json = false;
  } else if (encoding == "json") {
    json = true;
  } else {
    return std::unexpected(Error(fmt::format("no encoder registered for name \"{}\"", encoding)));
  }
  auto sink = OpenSinks(output_paths);
  if (!sink) return std::unexpected(sink.error());
  auto err_sink = OpenSinks(error_output_paths);
  if (!err_sink) return std::unexpected(err_sink.error());
  auto core = std::make_shared<Core>();
  core->level = level;
  core->development = development;
  core->add_caller = !disable_caller;
  if (!disable_stacktrace) core->stack_level = development ? Level::Warn : Level::Error;
  core->json = json;
  core->enc = encoder;
  core->sink = *sink;
  core->err_sink = *err_sink;
  return Logger(std::shared_ptr<const Core>(core));
}

Logger New(std::shared_ptr<Sink> sink, const Config& cfg) {
  auto core = std::make_shared<Core>();
  core->level = cfg.level;
  core->development = cfg.development;
  core->add_caller = !cfg.disable_caller;
  if (!cfg.disable_stacktrace) core->stack_level = cfg.development ? Level::Warn : Level::Error;
  // Names other than "json" mean console here, where Build rejects unknown ones.
  core->json = cfg.encoding == "json";
  core->enc = cfg.encoder;
  core->sink = std::move(sink);
  return Logger(std::shared_ptr<const Core>(core));
}

Logger NewNop() { return Logger(); }

std::pair<Logger, std::shared_ptr<ObservedLogs>> NewObserver(Level min) {
  auto logs = std::make_shared<ObservedLogs>();
  auto core = std::make_shared<Core>();
  core->level = min;
  // With an observer and no sink, entries are stored as fields and never encoded, and Sync has
  // nothing to do.
  core->observer = logs;
  return {Logger(std::shared_ptr<const Core>(core)), logs};
}

Logger::Logger() = default;

// A logger without a Core, as from NewNop, is enabled for no level.
bool Logger::Enabled(Level l) const { return core_ && l >= core_->level; }

Logger Logger::Named(std::string_view name) const {
  if (!core_ || name.empty()) return *this;
  // Copied rather than edited, because other loggers may share the Core; the sink pointer is
  // copied too, so both write to the same place. Naming "a" and then "b" gives "a.b".
  auto c = std::make_shared<Core>(*core_);
  c->name = c->name.empty() ? std::string(name) : c->name + "." + std::string(name);
  return Logger(std::shared_ptr<const Core>(c));
}

Logger Logger::With(std::vector<Field> fields) const {
  if (!core_ || fields.empty()) return *this;
  auto c = std::make_shared<Core>(*core_);
  for (auto& f : fields) c->fields.push_back(std::move(f));
  return Logger(std::shared_ptr<const Core>(c));
}

Logger Logger::WithCaller(bool on) const {
  if (!core_) return *this;
  auto c = std::make_shared<Core>(*core_);
  c->add_caller = on;
  return Logger(std::shared_ptr<const Core>(c));
}

void Logger::Write(Level l, std::string_view msg, std::span<const Field> fields,
                   std::source_location loc) const {
  if (!Enabled(l)) return;
  const Core& c = *core_;
  if (c.observer) {
    ObservedEntry e{l, c.name, std::string(msg), c.fields};
    for (const auto& f : fields)
      if (f.kind != Field::Kind::Skip) e.fields.push_back(f);
    c.observer->Add(std::move(e));
  } else if (c.sink) {
    // Caller and stack are built only when configured, as a backtrace for each entry would be
    // costly. Empty strings tell the encoders to leave them out.
    std::string caller = c.add_caller ? ShortCaller(loc) : std::string();
    std::string stack = (c.stack_level && l >= *c.stack_level) ? StackTrace() : std::string();
    std::string line = c.json ? EncodeJSON(c, l, msg, fields, caller, stack)
                              : EncodeConsole(c, l, msg, fields, caller, stack);
    c.sink->Write(line);
  }
  // DPanic only logs, in development mode as well: a development build must
  // not end the process over something a release build only reports.
  if (l == Level::Panic || l == Level::Fatal) {
    (void)Sync();
    // _exit skips destructors and exit handlers, so the Sync above is the last chance to flush the
    // sink.
    if (l == Level::Fatal) ::_exit(1);
    std::abort();
  }
}

Status Logger::Sync() const {
  if (!core_ || !core_->sink) return Ok();
  return core_->sink->Sync();
}

// ---------------------------------------------------------------- globals

namespace {
struct Globals {
  sync::Mutex mu;
  Logger logger NY_GUARDED_BY(mu);
  std::optional<Logger> std_redirect NY_GUARDED_BY(mu);
};
Globals& G() {
  static auto* g = new Globals();  // never destroyed
  return *g;
}
}  // namespace

Logger L() {
  auto& g = G();
  sync::MutexLock l(g.mu);
  return g.logger;
}

std::function<void()> ReplaceGlobals(Logger l) {
  auto& g = G();
  sync::MutexLock lk(g.mu);
  Logger prev = g.logger;
  g.logger = std::move(l);
  // Restores the logger that was current at the call, whatever is set now, so nested replacements
  // must be undone in reverse order. With A replaced by B and then C, undoing C first gives B and
  // then A; the other order ends at B.
  return [prev] {
    auto& g = G();
    sync::MutexLock lk(g.mu);
    g.logger = prev;
  };
}

void StdPrint(std::string_view line) {
  // Copied out so that the lock is released before writing; otherwise L and ReplaceGlobals would
  // wait for the I/O.
  std::optional<Logger> redirect;
  {
    auto& g = G();
    sync::MutexLock l(g.mu);
    redirect = g.std_redirect;
  }
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (redirect) {
    // The location is this line, not the code that printed, which is why RedirectStdLog turns the
    // caller off.
    redirect->Write(Level::Info, line, {}, std::source_location::current());
    return;
  }
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = buf;
  out.append(line);
  out += '\n';
  // This name is built in, so OpenSink returns a value and the result can be dereferenced
  // unchecked.
  auto sink = OpenSink("stderr");
  (*sink)->Write(out);
}

std::function<void()> RedirectStdLog(Logger l) {
  auto& g = G();
  sync::MutexLock lk(g.mu);
  // May be empty, in which case the closure goes back to plain stderr output.
  std::optional<Logger> prev = g.std_redirect;
  g.std_redirect = l.WithCaller(false);
  return [prev] {
    auto& g = G();
    sync::MutexLock lk(g.mu);
    g.std_redirect = prev;
  };
}

}  // namespace nyrda::log
