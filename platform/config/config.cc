/*
 * Turns YAML text into a flat map of dotted keys and answers lookups by walking flags, environment
 * and that map in turn. ReadFile collects bytes and hands them to ReadText, which flattens the
 * parsed tree into a fresh map and swaps it in only on success. Get consults the layers on each
 * call, so a flag parsed after binding or a variable set after loading still takes effect. Expand
 * stands apart from Reader and leaves the reading of each name to ShellName.
 */
#include "platform/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace nyrda::config {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A file never needs more entries than this; aliases that repeat a map
// many times over ("billion laughs") are refused instead of expanded.
constexpr size_t kMaxEntries = 100000;
// Nor more bytes than this.
constexpr size_t kMaxFileSize = size_t{16} << 20;

// False when the file holds more than kMaxEntries entries, counted as walked.
bool Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::optional<std::string>>& out, size_t& walked) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    // The counter is shared by the whole recursion and counts maps as well as leaves: {a: {b: 1}}
    // costs two although it yields one key.
    if (++walked > kMaxEntries) return false;
    // The iterator hands out its pair by value: copy the nodes out of it.
    YAML::Node k = it->first;
    YAML::Node v = it->second;
    // Only the new part needs lowering, since prefix was lowered one level up. A key that is
    // itself a list or map makes as() throw, which ReadText catches.
    std::string key = Lower(k.as<std::string>());
    if (!prefix.empty()) key = prefix + "." + key;
    // An empty map adds no key at all.
    if (v.IsMap()) {
      if (!Flatten(v, key, out, walked)) return false;
    } else if (v.IsScalar()) {
      // Assignment lets the later entry win when two spellings meet, such as "A: 1" and then "a:
      // 2", or a nested and a dotted form.
      out[key] = v.Scalar();
    } else if (v.IsNull()) {
      // A null is kept as empty text, so Get reports it with Source::File rather than as unset.
      out[key] = std::string();
    } else {
      out[key] = std::nullopt;
    }
  }
  return true;
}

}  // namespace

// The mapping is not reversible: keys "a.b" and "a-b" both read A_B. With no prefix there is no
// leading underscore.
std::string Reader::EnvName(std::string_view key) const {
  std::string name;
  if (!env_prefix_.empty()) name = env_prefix_ + "_";
  for (char c : key) {
    if (c == '.' || c == '-') c = '_';
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// Stops at the first failure; flags bound before it stay bound.
Status Reader::BindFlags(const cli::FlagSet& flags) {
  for (cli::Flag* f : flags.All()) NY_RETURN_IF_ERROR(BindFlag(f->name, f));
  return Ok();
}

Status Reader::BindFlag(std::string_view key, cli::Flag* flag) {
  if (!flag) return std::unexpected(Error("flag for \"" + std::string(key) + "\" is nil"));
  // The pointer is borrowed, so the flag must outlive its use here. Binding a key again replaces
  // the earlier flag.
  flags_[Lower(key)] = flag;
  return Ok();
}

Status Reader::ReadText(std::string_view text) {
  std::map<std::string, std::optional<std::string>> values;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    size_t walked = 0;
    if (root.IsMap()) {
      if (!Flatten(root, "", values, walked))
        return std::unexpected(
            Error(fmt::format("While parsing config: more than {} entries", kMaxEntries)));
    } else if (!root.IsNull()) {
      // Empty text parses to a null root and passes as a file without keys; a list or a bare
      // scalar is refused here.
      return std::unexpected(Error("While parsing config: the configuration is not a map of keys"));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(fmt::format("While parsing config: {}", e.what())));
  }
  // Replaces the earlier file's values as a whole; nothing is merged across two reads.
  file_ = std::move(values);
  return Ok();
}

Status Reader::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return std::unexpected(Error(fmt::format("read {}: {}", path, std::strerror(e))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so text overshoots the limit by at most one buffer. A file of
    // exactly the limit passes.
    if (text.size() > kMaxFileSize) {
      ::close(fd);
      return std::unexpected(
          Error(fmt::format("read {}: larger than {} bytes", path, kMaxFileSize)));
    }
  }
  ::close(fd);
  return ReadText(text);
}

std::vector<std::string> Reader::FileKeys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : file_) out.push_back(k);
  return out;
}

std::vector<std::string> Reader::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, f] : flags_) keys.insert(k);
  for (const auto& [k, v] : file_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

Lookup Reader::Get(std::string_view key) const {
  std::string k = Lower(key);
  auto fit = flags_.find(k);
  cli::Flag* flag = fit == flags_.end() ? nullptr : fit->second;
  if (flag && flag->changed) return {flag->value->String(), Source::Flag};
  const char* env = std::getenv(EnvName(k).c_str());
  if (env && *env) return {env, Source::Env};
  // A key holding a list ends the search here with Source::None; it hides the bound flag's default
  // instead of falling through to it.
  if (auto it = file_.find(k); it != file_.end()) {
    if (it->second) return {*it->second, Source::File};
    return {};
  }
  if (flag) return {flag->value->String(), Source::Default};
  return {};
}

namespace {

bool IsSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}
bool IsAlphaNum(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); }

// The name after a "$" and how many bytes it takes.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // Needs a non-empty s, which Expand ensures by checking for a character after the "$".
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // With no closing brace just the "{" is consumed, so "${HOME" leaves "HOME" as plain text.
    return {{}, 1};
  }
  // One character is the whole name: "$12" is the name "1" followed by a literal 2.
  if (IsSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) i++;
  // A zero width with an empty name tells Expand to keep the "$"; a nonzero width with an empty
  // name means bad syntax.
  return {s.substr(0, i), i};
}

}  // namespace

std::string Expand(std::string_view s,
                   const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  size_t i = 0;
  // i marks the start of literal text not yet copied, j the scan position. A "$" as the last
  // character is not treated as a reference and goes out with the tail.
  for (size_t j = 0; j < s.size(); j++) {
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = ShellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // bad syntax: dropped
      } else if (name.empty()) {
        out += '$';
      } else {
        out += mapping(name);
      }
      // For "$HOME/x", j is 0 and w is 4, so j becomes 4 and i becomes 5, the "/". Mapped text is
      // not scanned again.
      j += w;
      i = j + 1;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

std::string ExpandEnv(std::string_view s) {
  return Expand(s, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
}

}  // namespace nyrda::config
