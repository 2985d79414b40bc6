/*
 * Turns the texts linked into the program into one process-wide Info and renders that as JSON or
 * as numeric statistics. Build parses the texts on its first call and keeps the result for good;
 * FromBuildTexts does the parsing and can be called with any texts. A binary without the texts
 * gets a default Info, while malformed texts end the process.
 */
#include "internal/version/version.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/format/format.h"

// The link-time texts: defined by the program's generated build texts
// (build_texts.cc.in), left undefined, and so null, in every other binary.
extern "C" {
// A weak symbol that nothing defines has a null address, so it must go through linkText before
// use.
[[gnu::weak]] extern const char nyrda_build_version[];
[[gnu::weak]] extern const char nyrda_build_timestamp[];
[[gnu::weak]] extern const char nyrda_build_commit_hash[];
[[gnu::weak]] extern const char nyrda_build_release[];
}

namespace nyrda::version {

namespace {
std::string_view linkText(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

std::string SemVer::String() const { return fmt::format("v{}.{}.{}", Major, Minor, Patch); }

Result<SemVer> NewSemVer(std::string_view text) {
  // Accepts "v1.2.3" and "1.2.3", but neither "1.2" nor "1.2.3-rc1". The pattern is compiled once
  // and never destroyed.
  static const std::regex* re = new std::regex("^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)$");
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, *re))
    return std::unexpected(Error("invalid semantic version for build"));
  SemVer v;
  int64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; i++) {
    // The pattern admits digits only but sets no length limit, so a number too large for 64 bits
    // fails here.
    auto n = format::ParseInt(m[i + 1].str(), 10, 64);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
  }
  return v;
}

// Written out because an atomic member cannot be copied; a new field must be added here and in the
// assignment.
Info::Info(const Info& o)
    : Timestamp(o.Timestamp), CommitHash(o.CommitHash), Version(o.Version), Release(o.Release) {
  commitHashCRC.store(o.commitHashCRC.load());
}

Info& Info::operator=(const Info& o) {
  Timestamp = o.Timestamp;
  CommitHash = o.CommitHash;
  Version = o.Version;
  Release = o.Release;
  commitHashCRC.store(o.commitHashCRC.load());
  return *this;
}

Result<std::string> Info::Marshal() const {
  nlohmann::ordered_json j;
  j["timestamp"] = format::FormatRFC3339Nano(Timestamp);
  if (!CommitHash.empty()) j["commitHash"] = CommitHash;
  j["version"] = {{"major", Version.Major}, {"minor", Version.Minor}, {"patch", Version.Patch}};
  if (Release) j["release"] = true;
  try {
    // dump throws on text that is not valid UTF-8, which a commit hash could contain.
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

void Info::Stats(const std::function<void(std::string_view, double)>& report_value) const {
  report_value("release", Release ? 1 : 0);
  report_value("timestamp", static_cast<double>(Timestamp.UnixSeconds()));
  // Zero means not computed yet. Threads that get here together compute the same value, so the
  // order of their stores does not matter.
  uint32_t crc = commitHashCRC.load();
  if (crc == 0) {
    // The checksum of the build's own commit text.
    const std::string_view hash = linkText(nyrda_build_commit_hash);
    crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(hash.data()), static_cast<uInt>(hash.size())));
    commitHashCRC.store(crc);
  }
  report_value("commit", crc);
  report_value("major", static_cast<double>(Version.Major));
  report_value("minor", static_cast<double>(Version.Minor));
  report_value("patch", static_cast<double>(Version.Patch));
}

Result<Info> FromBuildTexts(std::string_view version, std::string_view timestamp,
                            std::string_view commit_hash, std::string_view release) {
  Info info;
  if (version.empty() && timestamp.empty() && commit_hash.empty() && release.empty()) return info;
  auto ts = format::ParseInt(timestamp, 10, 64);
  if (!ts) return std::unexpected(Error(fmt::format("invalid timestamp: {}", ts.error().Text())));
  info.Timestamp = Time::Unix(*ts).Local();
  info.CommitHash = commit_hash;
  std::string rel;
  for (char c : release) rel += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Case is ignored, so "TRUE" counts, while other words such as "yes" mean false.
  info.Release = rel == "true";
  auto v = NewSemVer(version);
  if (!v) return std::unexpected(v.error());
  info.Version = *v;
  // A release must name its time and commit; without either, the flag is dropped and no error is
  // given.
  if (*ts == 0 || info.CommitHash.empty()) info.Release = false;
  return info;
}

const Info& Build() {
  // Initialization of a static local runs once even when several threads call first.
  static const Info* build = [] {
    auto info = FromBuildTexts(linkText(nyrda_build_version), linkText(nyrda_build_timestamp),
                               linkText(nyrda_build_commit_hash), linkText(nyrda_build_release));
    if (!info) {
      std::fprintf(stderr, "%s\n", info.error().Text().c_str());
      std::fflush(stderr);
      // Ends at once without running exit handlers or static destructors, so stderr is flushed by
      // hand before it.
      std::_Exit(1);
    }
    return new Info(*info);  // never destroyed
  }();
  return *build;
}

}  // namespace nyrda::version
