/*
 * Turns the four build texts into one Info and offers it as JSON and as numeric statistics. Build
 * passes the compiled-in texts to FromBuildTexts once, which parses the timestamp first and the
 * version, through NewSemVer, last; either failure ends the process there. Marshal and Stats then
 * work on the finished value, and the only thing that changes in it later is the cached checksum.
 */
#include "internal/version/version.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/format/format.h"

#ifndef NYRDA_BUILD_VERSION
#define NYRDA_BUILD_VERSION ""
#endif
#ifndef NYRDA_BUILD_TIMESTAMP
#define NYRDA_BUILD_TIMESTAMP ""
#endif
#ifndef NYRDA_BUILD_COMMIT_HASH
#define NYRDA_BUILD_COMMIT_HASH ""
#endif
#ifndef NYRDA_BUILD_RELEASE
#define NYRDA_BUILD_RELEASE ""
#endif

namespace nyrda::version {

namespace {
constexpr std::string_view kBuildVersion = NYRDA_BUILD_VERSION;
constexpr std::string_view kBuildTimestamp = NYRDA_BUILD_TIMESTAMP;
constexpr std::string_view kBuildCommitHash = NYRDA_BUILD_COMMIT_HASH;
constexpr std::string_view kBuildRelease = NYRDA_BUILD_RELEASE;
}  // namespace

std::string SemVer::String() const { return fmt::format("v{}.{}.{}", Major, Minor, Patch); }

Result<SemVer> NewSemVer(std::string_view text) {
  // Built once and left allocated, so it stays usable while other static objects are being
  // destroyed.
  static const std::regex* re = new std::regex("^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)$");
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, *re)) return std::unexpected(Error("invalid semantic version for build"));
  SemVer v;
  int64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; i++) {
    // The pattern admits any number of digits, so a part too large for 64 bits passes it and is
    // refused here with the parser's error.
    auto n = format::ParseInt(m[i + 1].str(), 10, 64);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
  }
  return v;
}

// Written out because an atomic member cannot be copied, which removes the default copy
// operations. A field added to Info must be added here and in the assignment too.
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
  // dump throws when a string is not valid UTF-8, which a commit text could be; callers get an
  // error result instead.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

void Info::Stats(const std::function<void(std::string_view, double)>& report_value) const {
  report_value("release", Release ? 1 : 0);
  report_value("timestamp", static_cast<double>(Timestamp.UnixSeconds()));
  // 0 means not computed yet. Threads that find it together each compute and store the same
  // number, so no lock is needed.
  uint32_t crc = commitHashCRC.load();
  if (crc == 0) {
    // The checksum of the build's own commit text.
    crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(kBuildCommitHash.data()),
              static_cast<uInt>(kBuildCommitHash.size())));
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
  // Only a fully empty set is a development build; with some texts given, an empty timestamp or
  // version is an error.
  if (version.empty() && timestamp.empty() && commit_hash.empty() && release.empty()) return info;
  auto ts = format::ParseInt(timestamp, 10, 64);
  if (!ts) return std::unexpected(Error(fmt::format("invalid timestamp: {}", ts.error().Text())));
  // The instant is unchanged, but the local offset is kept and shows in the JSON text.
  info.Timestamp = Time::Unix(*ts).Local();
  info.CommitHash = commit_hash;
  std::string rel;
  for (char c : release) rel += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Case is ignored, so "TRUE" counts, while a word such as "yes" quietly gives false.
  info.Release = rel == "true";
  auto v = NewSemVer(version);
  if (!v) return std::unexpected(v.error());
  info.Version = *v;
  // A release must be traceable: without a commit hash or a non-zero time the mark is dropped, not
  // reported as an error.
  if (*ts == 0 || info.CommitHash.empty()) info.Release = false;
  return info;
}

const Info& Build() {
  // A static local is initialised once even when several threads make the first call together.
  static const Info* build = [] {
    auto info = FromBuildTexts(kBuildVersion, kBuildTimestamp, kBuildCommitHash, kBuildRelease);
    if (!info) {
      std::fprintf(stderr, "%s\n", info.error().Text().c_str());
      std::fflush(stderr);
      // Ends at once without running exit handlers or static destructors, hence the explicit flush
      // before it.
      std::_Exit(1);
    }
    return new Info(*info);  // never destroyed
  }();
  return *build;
}

}  // namespace nyrda::version
