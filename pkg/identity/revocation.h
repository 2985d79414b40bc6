// The revocation store: for every certificate authority that published a
// revocation in a peer's chain, the newest such revocation.
//
// Records are kept in an ordered key-value store chosen by the URL's scheme:
// "bolt://<path>" (an LMDB file, bucket "revocations") or
// "redis://host:port?db=N[&password=P]". The key is the 32 raw bytes of the
// chain's CA node ID; the value is the revocation extension's value exactly
// as it arrived.
//
// Thread safety: every method may be called from several TLS handshakes at
// once. Put's read of the stored record and its write are serialised within
// the process, so an older record never replaces a newer one.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/peertls/extensions/extensions.h"
#include "platform/sync/mutex.h"
#include "storage/storage.h"

namespace nyrda::identity {

using pkcrypto::Certificate;

class RevocationDB : public extensions::RevocationDB {
 public:
  explicit RevocationDB(std::shared_ptr<storage::KeyValueStore> db) : DB(std::move(db)) {}

  Status Close() override;
  Result<std::optional<extensions::Revocation>> Get(const std::vector<Certificate>& chain) override;
  Result<std::vector<extensions::Revocation>> List() override;
  Status Put(const std::vector<Certificate>& chain, const pkcrypto::Extension& revExt) override;

  std::shared_ptr<storage::KeyValueStore> DB;

 private:
  // One Put at a time: a put reads the stored revocation, compares and writes.
  sync::Mutex putMu_;
};

// Opens the store the URL names; every failure is of class
// "revocation database error".
Result<std::shared_ptr<RevocationDB>> NewRevocationDB(std::string_view url);

}  // namespace nyrda::identity
