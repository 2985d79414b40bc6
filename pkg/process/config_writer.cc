// The writer of the commented config.yaml.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "pkg/process/process.h"
#include "platform/format/format.h"

namespace nyrda::process {

namespace {

// Only the first value of the annotation counts, and it must be exactly "true"; a missing key or
// an empty list means false.
bool AnnotatedTrue(const cli::Flag& f, const std::string& key) {
  auto it = f.annotations.find(key);
  return it != f.annotations.end() && !it->second.empty() && it->second[0] == "true";
}

nyrda::Error PathError(std::string_view op, const std::string& path, int e) {
  return nyrda::Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// Writes data to path through a temporary file in the same directory that is
// created readable by its owner only and then renamed over path, so the file
// never exists with wider permissions or partly written.
Status WriteSecretFile(const std::string& path, const std::string& data) {
  // The directory part of path: "config.yaml" gives ".", "/config.yaml" gives "/", and
  // "/a/config.yaml" gives "/a". Sharing the directory keeps the final rename within one file
  // system.
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos)
    dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmpl = dir + "/.config.yaml.XXXXXX";
  int fd = mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  auto fail = [&](std::string_view op, int e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(PathError(op, path, e));
  };
  // The umask can narrow the mode mkstemp asks for; this sets it to exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than offered, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name pointing to
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // fail is not used from here on, because the descriptor must not be closed twice. errno is saved
  // before unlink can overwrite it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(PathError("close", path, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(PathError("rename", path, e));
  }
  return Ok();
}

}  // namespace

std::string ConfigText(cli::FlagSet& flags, const Overrides& overrides, bool save_all_defaults) {
  flags.AddFlagSet(StandardFlags());
  std::string out;
  for (cli::Flag* f : flags.All()) {
    if (AnnotatedTrue(*f, "setup")) continue;
    auto ov = overrides.find(f->name);
    bool overridden = ov != overrides.end();
    bool user = AnnotatedTrue(*f, "user");
    // Without save_all_defaults, a flag is written only if it is marked "user", was changed or has
    // an override.
    if (!save_all_defaults && !user && !f->changed && !overridden) continue;
    if (!f->usage.empty()) out += fmt::format("# {}\n", f->usage);
    if (user || f->changed || overridden) {
      out += fmt::format("{}: ", f->name);
    } else {
      // An untouched default is written commented out, as in "# name: value", so it documents the
      // setting without fixing it.
      out += fmt::format("# {}: ", f->name);
    }
    // An override that holds no value still makes the line active, but the flag's current value is
    // printed.
    std::string value = (overridden && ov->second) ? *ov->second : f->value->String();
    if (f->value->Type() == "string") value = format::Quote(value);
    out += value;
    out += "\n\n";
  }
  return out;
}

Status saveConfig(cli::FlagSet& flags, const std::string& outfile, const Overrides& overrides,
                  bool save_all_defaults) {
  std::string text = ConfigText(flags, overrides, save_all_defaults);
  // The success message below is printed only once the file is in place.
  NY_RETURN_IF_ERROR(WriteSecretFile(outfile, text));
  std::fprintf(stdout, "Your configuration is saved to: %s\n", outfile.c_str());
  std::fflush(stdout);
  return Ok();
}

Status SaveConfigWithAllDefaults(cli::FlagSet& flags, const std::string& outfile,
                                 const Overrides& overrides) {
  return saveConfig(flags, outfile, overrides, true);
}

}  // namespace nyrda::process
