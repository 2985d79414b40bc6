/*
 * Keeps the table of identity versions, reads and writes the version extension of a certificate,
 * and checks a version against a configured list. IDVersionFromCert looks the extension's first
 * byte up in the table. The handler instead passes that byte to IDVersionInVersions, which
 * consults the table only for "latest".
 */
#include "pkg/nyrda/id_version.h"

#include <string>
#include <vector>

#include "platform/format/format.h"

namespace nyrda {

using extensions::IdentityVersionExtID;

// The table is allocated once and never freed, so references to it stay valid during static
// destruction.
const std::map<IDVersionNumber, IDVersion>& IDVersions() {
  static const auto* table = new std::map<IDVersionNumber, IDVersion>{
      {V0, IDVersion{V0, &pkcrypto::GeneratePrivateKey}},
  };
  return *table;
}

Result<IDVersion> GetIDVersion(IDVersionNumber number) {
  const auto& t = IDVersions();
  auto it = t.find(number);
  if (it == t.end()) return std::unexpected(ErrVersion.New("unknown version"));
  return it->second;
}

// Takes the table size minus one as the newest number, so versions must be numbered from 0 without
// gaps. With one entry it looks up 0; if the number were absent, value() would fail.
IDVersion LatestIDVersion() {
  return GetIDVersion(IDVersionNumber(IDVersions().size() - 1)).value();
}

// The first matching extension decides. A certificate without one counts as V0, whereas an
// extension with no bytes is an error.
Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert) {
  for (const auto& ext : cert.extensions) {
    if (ext.id != IdentityVersionExtID) continue;
    if (ext.value.empty()) return std::unexpected(ErrVersion.New("unknown version"));
    return GetIDVersion(std::to_integer<uint8_t>(ext.value[0]));
  }
  return GetIDVersion(V0);
}

pkcrypto::Extension NewVersionExt(const IDVersion& version) {
  return pkcrypto::Extension{std::string(IdentityVersionExtID), false, {std::byte(version.Number)}};
}

namespace {

// Empty pieces are kept, so "1," yields "1" and an empty piece. The pieces are views into s and
// must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

Result<int64_t> ParseBound(std::string_view s) {
  return ErrVersion.Wrap(format::ParseInt(s, 10, 64));
}

}  // namespace

// Items are read from left to right and the first match ends the search, so a malformed item
// causes an error only if no earlier one matched.
Status IDVersionInVersions(IDVersionNumber versionNumber, std::string_view versionsStr) {
  if (versionsStr.empty()) {
    return std::unexpected(ErrVersion.New("no allowed peer identity versions specified"));
  }
  if (versionsStr == "*") return Ok();
  if (versionsStr == "latest" && versionNumber == LatestIDVersion().Number) return Ok();
  if (versionsStr != "latest") {
    for (std::string_view item : Split(versionsStr, ',')) {
      if (item.find('-') == std::string_view::npos) {
        int64_t v = NY_TRY(ParseBound(item));
        // Only the low byte is compared, so an item of 257 matches version 1.
        if (IDVersionNumber(uint64_t(v) & 0xFF) == versionNumber) return Ok();
        continue;
      }
      auto bounds = Split(item, '-');
      if (bounds.size() != 2) {
        return std::unexpected(ErrVersion.Newf("malformed PeerIDVersions string: {}", versionsStr));
      }
      int64_t a = NY_TRY(ParseBound(bounds[0]));
      int64_t b = NY_TRY(ParseBound(bounds[1]));
      // Decided in closed form: a bound near the integer limits must neither
      // loop for ever nor overflow. Neither bound can be negative here (a
      // minus sign splits the item), so b - a cannot overflow.
      if (a > b) continue;
      // The offset counts the steps from a up to the version, modulo 256. For 254-257 the span is
      // 3: version 1 has offset (1 - 254) & 0xFF = 3 and matches, version 2 has 4 and does not. A
      // span of 255 already covers all 256 values.
      uint64_t span = uint64_t(b) - uint64_t(a);
      if (span >= 255) return Ok();
      uint64_t offset = (uint64_t(versionNumber) - (uint64_t(a) & 0xFF)) & 0xFF;
      if (offset <= span) return Ok();
    }
  }
  return std::unexpected(
      ErrVersion.Newf("version {} not in versions {}", versionNumber, versionsStr));
}

// The certificate chains are ignored: the extension's first byte and the configured list decide
// alone.
extensions::HandlerFunc idVersionHandler(const extensions::Options& opts) {
  return [versions = opts.PeerIDVersions](
             const extensions::Extension& ext,
             const std::vector<std::vector<pkcrypto::Certificate>>&) -> Status {
    if (ext.value.empty()) return std::unexpected(ErrVersion.New("unknown version"));
    return IDVersionInVersions(std::to_integer<uint8_t>(ext.value[0]), versions);
  };
}

const extensions::HandlerFactory& IDVersionHandler() {
  static const auto* f =
      new extensions::HandlerFactory(std::string(IdentityVersionExtID), idVersionHandler);
  return *f;
}

const extensions::HandlerFactories& AllHandlers() {
  static const auto* all = [] {
    auto* f = new extensions::HandlerFactories();
    f->Register({extensions::CAWhitelistSignedLeafHandler(), extensions::RevocationCheckHandler(),
                 extensions::RevocationUpdateHandler(), IDVersionHandler()});
    return f;
  }();
  return *all;
}

}  // namespace nyrda
