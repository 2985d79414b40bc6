/*
 * Works out a per-user application directory from environment variables and decides whether a
 * directory can take a new setup. File system failures come back as error values that read
 * "operation path: reason".
 */
#include "internal/fpath/fpath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace nyrda::fpath {

namespace {

// An unset variable and an empty one both give an empty string, so callers need only test for
// empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Error PathError(std::string_view op, const std::string& path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

}  // namespace

// Raises the first character of each word. Letters, digits, underscores and bytes from 0x80 up
// belong to a word, so "my-app" becomes "My-App" but "a_b" becomes "A_b". The cast to unsigned
// char matters because isalnum and toupper are undefined for negative values.
std::string Title(std::string_view s) {
  std::string out(s);
  bool prev_sep = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && prev_sep) c = static_cast<char>(std::toupper(u));
    prev_sep = !word;
  }
  return out;
}

std::string ApplicationDir(const std::vector<std::string>& subdirs) {
  std::string base;
  // The first non-empty variable wins; XDG_CONFIG_HOME and then HOME are asked only when these
  // give nothing.
  for (const char* name : {"AppData", "AppDataLocal", "UserProfile", "Home"}) {
    base = Env(name);
    if (!base.empty()) break;
  }
  if (base.empty()) base = Env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = Env("HOME");
    if (!home.empty()) base = home + "/.config";
  }
  std::filesystem::path p(base);
  // With only HOME=/home/u set, the names "nyrda" and "gateway" give
  // /home/u/.config/Nyrda/Gateway.
  for (const auto& s : subdirs) p /= Title(s);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Reached when no variable is set and no names are given; the result is then the current
  // directory.
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string ApplicationDir(std::initializer_list<std::string_view> subdirs) {
  std::vector<std::string> v;
  for (auto s : subdirs) v.emplace_back(s);
  return ApplicationDir(v);
}

SetupDirCheck IsValidSetupDir(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    int e = errno;
    // A path that does not exist is a valid place for a setup, yet the stat error is returned
    // along with that verdict. Any other stat failure makes it invalid.
    return {e == ENOENT, PathError("stat", name, e)};
  }
  DIR* d = ::opendir(name.c_str());
  if (!d) return {false, PathError("open", name, errno)};
  SetupDirCheck out{true, std::nullopt};
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) out = {false, PathError("readdirent", name, errno)};
      break;
    }
    if (std::strcmp(ent->d_name, "config.yaml") == 0) {
      // An existing config.yaml makes the directory invalid without being an error; other entries
      // do not matter.
      out = {false, std::nullopt};
      break;
    }
  }
  if (::closedir(d) != 0) {
    Error ce = PathError("close", name, errno);
    // A failed close is added to an earlier error and leaves the verdict as it was.
    out.err = out.err ? errs::CombineErrors({*out.err, ce}) : ce;
  }
  return out;
}

const std::set<std::string>& NyrdaSchemes() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // being destroyed at exit.
  static const auto* s = new std::set<std::string>{"ny", "s3"};
  return *s;
}

}  // namespace nyrda::fpath
