// Build version information.
//
// Four texts are set when the program is linked: the gateway program links
// the generated build texts of internal_version_texts (the version, the build
// time and commit hash of the checkout, the release mark; see CMakeLists.txt
// here). Build() is the build information made from them on first use. A
// binary linked without them (every test program) is a development build
// with all-zero information. Texts that do not parse stop the program with a
// message on standard error, as faults of the build itself.
//
// Thread safety: Build() is made once and then only read, except the cached
// commit checksum, which Stats loads and stores atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::version {

struct SemVer {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  // "v%d.%d.%d"
  std::string String() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses "v1.2.3" or "1.2.3"; anything else fails with "invalid semantic
// version for build".
Result<SemVer> NewSemVer(std::string_view text);

struct Info {
  Info() = default;
  Info(const Info& o);
  Info& operator=(const Info& o);

  Time Timestamp;
  std::string CommitHash;
  SemVer Version;
  bool Release = false;

  // {"timestamp":...,"commitHash":...,"version":{...},"release":true}; the
  // commit hash and the release mark are left out when empty or false.
  Result<std::string> Marshal() const;
  // Reports "release", "timestamp", "commit" (CRC-32 of the commit hash),
  // "major", "minor", "patch", in this order.
  void Stats(const std::function<void(std::string_view, double)>& report_value) const;

 private:
  mutable std::atomic<uint32_t> commitHashCRC{0};
};

// The program's build information.
const Info& Build();

// Makes build information from the four build texts as start-up does
// (exposed for tests): an all-empty set gives the zero Info; a bad timestamp
// fails with "invalid timestamp: %v", a bad version with NewSemVer's error.
Result<Info> FromBuildTexts(std::string_view version, std::string_view timestamp,
                            std::string_view commit_hash, std::string_view release);

}  // namespace nyrda::version
