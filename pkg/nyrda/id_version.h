// Identity versions: how a peer's keys are made. The version number is byte
// 31 of every node ID and a one-byte extension (2.999.2.1) of every
// certificate authority's certificate.
//
// The table of versions is built on first use and only read afterwards; every
// function here may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "pkg/peertls/extensions/extensions.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"

namespace nyrda {

using IDVersionNumber = uint8_t;

inline constexpr IDVersionNumber V0 = 0;

struct IDVersion {
  IDVersionNumber Number = 0;
  // Makes a new private key of this version.
  Result<pkcrypto::PrivateKey> (*NewPrivateKey)() = nullptr;
};

inline constexpr ErrorClass ErrVersion("node ID version error");

// The known versions, keyed by number: only V0 (ECDSA P-256).
const std::map<IDVersionNumber, IDVersion>& IDVersions();

// The table's entry; ErrVersion "unknown version" for a number it lacks.
Result<IDVersion> GetIDVersion(IDVersionNumber number);
// The entry for the number (count of entries - 1).
IDVersion LatestIDVersion();

// The version of a certificate: its first 2.999.2.1 extension decides;
// without one, V0.
Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert);
// The identity-version extension {2.999.2.1, not critical, one byte}.
pkcrypto::Extension NewVersionExt(const IDVersion& version);

// Ok when `versionsStr` allows `versionNumber`: "*", "latest", or a list of
// decimal numbers (taken modulo 256) and ranges "a-b" separated by ",".
Status IDVersionInVersions(IDVersionNumber versionNumber, std::string_view versionsStr);

// The check of one identity-version extension in a peer's chain: its value
// byte must be allowed by the options' PeerIDVersions.
extensions::HandlerFunc idVersionHandler(const extensions::Options& opts);
// The factory binding 2.999.2.1 to idVersionHandler.
const extensions::HandlerFactory& IDVersionHandler();

// The process-wide registry of every extension handler, built once in this
// order: signed leaf (2.999.1.1), revocation check and revocation update
// (2.999.1.2), identity version (2.999.2.1). It lives here rather than in
// the extensions module because the identity-version handler sits above it.
const extensions::HandlerFactories& AllHandlers();

}  // namespace nyrda
