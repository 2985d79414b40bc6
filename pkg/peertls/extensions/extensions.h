// The network's custom X.509 extensions, the registry of handlers that check
// them in a peer's chain, and the signed revocation record.
//
//   2.999.1.1  signed leaf: a whitelisted CA's signature over a leaf's
//              to-be-signed bytes
//   2.999.1.2  revocation: an encoded Revocation
//   2.999.2.1  identity version: one byte (checked by pkg/nyrda)
//
// The process-wide registry with every handler, the identity version's
// included, is nyrda::AllHandlers() in pkg/nyrda/id_version.h: the version
// handler lives above this module.
//
// Thread safety: handlers hold only what they were made with and may run in
// many TLS handshakes at once; the revocation store they call must allow
// concurrent calls. Factories and registries are immutable once built.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"

namespace nyrda::extensions {

using Bytes = std::vector<std::byte>;
using pkcrypto::Certificate;
using pkcrypto::Extension;

inline constexpr std::string_view SignedCertExtID = "2.999.1.1";
inline constexpr std::string_view RevocationExtID = "2.999.1.2";
inline constexpr std::string_view IdentityVersionExtID = "2.999.2.1";

// Class of handler failures.
inline constexpr ErrorClass Error("extension error");
inline constexpr ErrorClass ErrRevocation("revocation processing error");
inline constexpr ErrorClass ErrRevocationDB("revocation database error");

// Sentinels, compared with Is.
const nyrda::Error& ErrVerifyCASignedLeaf();  // "leaf not signed by any CA in the whitelist"
const nyrda::Error& ErrUniqueExtensions();    // "extensions are not unique"
const nyrda::Error& ErrRevokedCert();         // "a certificate in the chain is revoked"
const nyrda::Error&
ErrRevocationTimestamp();  // "revocation timestamp is older than last known revocation"

// A signed statement that the certificate whose public key hashes to KeyHash
// is revoked.
struct Revocation {
  int64_t Timestamp = 0;  // Unix seconds of its creation
  Bytes KeyHash;          // double SHA-256 of the revoked certificate's key
  Bytes Signature;        // by the revoking certificate authority's key

  // SHA-256 of KeyHash and the 10-byte varint buffer of Timestamp: the
  // part that is signed.
  Bytes TBSBytes() const;
  // Sets Signature; a failure leaves it unchanged.
  Status Sign(const pkcrypto::PrivateKey& key);
  // Checks Signature against the certificate's key.
  Status Verify(const Certificate& cert) const;
  // The record as a gob stream: the 65-byte type definition, then the value.
  Result<Bytes> Marshal() const;
  // Reads definitions and the first value; bytes after it are ignored.
  Status Unmarshal(std::span<const std::byte> data);

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// The revocation store.
class RevocationDB {
 public:
  virtual ~RevocationDB() = default;
  virtual Status Close() = 0;
  // The last revocation stored for the chain's CA, if any.
  virtual Result<std::optional<Revocation>> Get(const std::vector<Certificate>& chain) = 0;
  virtual Result<std::vector<Revocation>> List() = 0;
  virtual Status Put(const std::vector<Certificate>& chain, const Extension& revExt) = 0;
};

// What the handlers may consult.
struct Options {
  std::optional<std::vector<Certificate>> PeerCAWhitelist;  // absent: no whitelist
  std::shared_ptr<RevocationDB> RevDB;                      // null: no store
  std::string PeerIDVersions;
};

// Configuration section of the extension checks.
struct Config {
  bool Revocation = true;
  bool WhitelistSignedLeaf = false;
};

// A check of one extension found in a peer chain (chains: one, leaf first).
using HandlerFunc = std::function<Status(const Extension& ext,
                                         const std::vector<std::vector<Certificate>>& chains)>;
using HandlerFactoryFunc = std::function<HandlerFunc(const Options& opts)>;

class HandlerFactory {
 public:
  HandlerFactory(std::string id, HandlerFactoryFunc factory)
      : id_(std::move(id)), factory_(std::move(factory)) {}
  const std::string& ID() const { return id_; }
  HandlerFunc NewHandlerFunc(const Options& opts) const { return factory_(opts); }

 private:
  std::string id_;
  HandlerFactoryFunc factory_;
};

HandlerFactory NewHandlerFactory(std::string_view id, HandlerFactoryFunc factory);

// One handler made for a set of options, with its factory's OID.
struct HandlerEntry {
  std::string ID;
  HandlerFunc Func;
};
// Handlers in registration order; several may share one OID.
using HandlerFuncMap = std::vector<HandlerEntry>;

class HandlerFactories {
 public:
  void Register(std::initializer_list<HandlerFactory> factories) {
    for (const auto& f : factories) list_.push_back(f);
  }
  void Register(const HandlerFactory& f) { list_.push_back(f); }
  // Every factory called once, in order, with the same options.
  HandlerFuncMap WithOptions(const Options& opts) const;
  const std::vector<HandlerFactory>& List() const { return list_; }

 private:
  std::vector<HandlerFactory> list_;
};

// The handlers of this module, in their registration order.
const HandlerFactory& CAWhitelistSignedLeafHandler();  // 2.999.1.1
const HandlerFactory& RevocationCheckHandler();        // 2.999.1.2
const HandlerFactory& RevocationUpdateHandler();       // 2.999.1.2

// Appends copies of `exts` (always non-critical) to cert's extra extensions;
// ErrUniqueExtensions, adding nothing, when any OID would repeat among them.
Status AddExtraExtension(Certificate& cert, const std::vector<Extension>& exts);

// A signed revocation of `revoked` by the CA key, as extension 2.999.1.2.
Result<Extension> NewRevocationExt(const pkcrypto::PrivateKey& key, const Certificate& revoked);

}  // namespace nyrda::extensions
