// What a test network keeps in its data directory so that a restart finds
// the same network: identities (certificate chain and leaf key) and the API
// key, each in an owner-only (0600) file.
//
// An identity file holds one line "key <hex of the PKCS#8 leaf key>" and
// then one line per certificate in chain order (leaf, CA, rest), each the
// hexadecimal DER.
//
// Thread safety: pure functions over the file system.
#pragma once

#include <string>

#include "pkg/identity/identity.h"
#include "platform/errs/errs.h"

namespace nyrda::testnet {

// Writes data to path through a temporary file renamed into place, mode 0600.
Status WritePrivateFile(const std::string& path, const std::string& data);

Status SaveIdentity(const std::string& path, const identity::FullIdentity& ident);
Result<identity::FullIdentity> LoadIdentity(const std::string& path);
// The identity kept in path; a fresh one (kept there) when the file is missing.
Result<identity::FullIdentity> LoadOrCreateIdentity(const std::string& path);

// The API key kept in path; a fresh random one (kept there) when missing.
Result<std::string> LoadOrCreateAPIKey(const std::string& path);

// A fresh random API key.
std::string NewAPIKey();

}  // namespace nyrda::testnet
