/*
 * Builds the checks that run on certificate extensions in a peer's chain. Each factory pairs an
 * extension id with a function that turns Options into a closure, and WithOptions does this for a
 * whole list. The closures capture the whitelist or the revocation database when they are built,
 * and look only at the first chain. Revocation checking and updating share one extension id and
 * meet only through that database. A separate function adds extensions to a certificate while
 * keeping their ids unique.
 */
#include "pkg/peertls/extensions/extensions.h"

#include <set>

#include "pkg/peertls/peertls.h"

namespace nyrda::extensions {
namespace {

const nyrda::Error& Sentinel(const ErrorClass& cls, std::string_view msg) {
  // Callers keep the reference: each sentinel is made once and never freed.
  return *new nyrda::Error(cls.New(msg));
}

nyrda::Error NoRevocationDB() { return ErrRevocationDB.New("no revocation database is open"); }

}  // namespace

// Each sentinel is built on first call, so it is ready even when another static initializer asks
// for it.
const nyrda::Error& ErrVerifyCASignedLeaf() {
  static const nyrda::Error& e = Sentinel(Error, "leaf not signed by any CA in the whitelist");
  return e;
}
const nyrda::Error& ErrUniqueExtensions() {
  static const nyrda::Error& e = Sentinel(Error, "extensions are not unique");
  return e;
}
const nyrda::Error& ErrRevokedCert() {
  static const nyrda::Error& e = Sentinel(ErrRevocation, "a certificate in the chain is revoked");
  return e;
}
const nyrda::Error& ErrRevocationTimestamp() {
  static const nyrda::Error& e =
      Sentinel(Error, "revocation timestamp is older than last known revocation");
  return e;
}

HandlerFactory NewHandlerFactory(std::string_view id, HandlerFactoryFunc factory) {
  return HandlerFactory(std::string(id), std::move(factory));
}

HandlerFuncMap HandlerFactories::WithOptions(const Options& opts) const {
  HandlerFuncMap out;
  out.reserve(list_.size());
  // List order is kept, and factories with the same id each get their own entry.
  for (const auto& f : list_) out.push_back({f.ID(), f.NewHandlerFunc(opts)});
  return out;
}

namespace {

HandlerFunc caWhitelistSignedLeafHandler(const Options& opts) {
  return [whitelist = opts.PeerCAWhitelist](
             const Extension& ext, const std::vector<std::vector<Certificate>>& chains) -> Status {
    if (!whitelist) return std::unexpected(Error.New("no whitelist provided"));
    if (chains.empty() || chains[0].size() <= peertls::LeafIndex) {
      return std::unexpected(ErrVerifyCASignedLeaf());
    }
    const Certificate& leaf = chains[0][peertls::LeafIndex];
    for (const auto& ca : *whitelist) {
      // The extension value is a signature over the leaf's to-be-signed bytes. One matching CA is
      // enough; an empty whitelist ends in the error below.
      if (pkcrypto::HashAndVerifySignature(ca.public_key, leaf.raw_tbs, ext.value)) return Ok();
    }
    return std::unexpected(ErrVerifyCASignedLeaf());
  };
}

HandlerFunc revocationChecker(const Options& opts) {
  return [db = opts.RevDB](const Extension&,
                           const std::vector<std::vector<Certificate>>& chains) -> Status {
    // Both the leaf and its CA are read below, so a chain of one certificate is rejected.
    if (chains.empty() || chains[0].size() < 2) {
      return std::unexpected(ErrRevocation.New("invalid certificate chain"));
    }
    if (!db) return std::unexpected(NoRevocationDB());
    const auto& chain = chains[0];
    auto last = db->Get(chain);
    if (!last) return std::unexpected(Error.Wrap(last.error()));
    // Two levels are tested: the line above handles a failed lookup, while an empty result means
    // no revocation is recorded and the chain passes.
    if (!*last) return Ok();
    auto caHash = NY_TRY(peertls::DoubleSHA256PublicKey(chain[peertls::CAIndex].public_key));
    auto leafHash = NY_TRY(peertls::DoubleSHA256PublicKey(chain[peertls::LeafIndex].public_key));
    const Bytes& revoked = (*last)->KeyHash;
    // A revoked CA key rejects the chain just as a revoked leaf key does.
    if (revoked == caHash || revoked == leafHash) return std::unexpected(ErrRevokedCert());
    return Ok();
  };
}

HandlerFunc revocationUpdater(const Options& opts) {
  return [db = opts.RevDB](const Extension& ext,
                           const std::vector<std::vector<Certificate>>& chains) -> Status {
    if (!db) return std::unexpected(NoRevocationDB());
    if (chains.empty()) return std::unexpected(ErrRevocation.New("invalid certificate chain"));
    return db->Put(chains[0], ext);
  };
}

}  // namespace

const HandlerFactory& CAWhitelistSignedLeafHandler() {
  static const auto* f =
      new HandlerFactory(std::string(SignedCertExtID), caWhitelistSignedLeafHandler);
  return *f;
}
const HandlerFactory& RevocationCheckHandler() {
  static const auto* f = new HandlerFactory(std::string(RevocationExtID), revocationChecker);
  return *f;
}
const HandlerFactory& RevocationUpdateHandler() {
  static const auto* f = new HandlerFactory(std::string(RevocationExtID), revocationUpdater);
  return *f;
}

// All ids are checked before anything is appended, so on error the certificate is unchanged.
// Duplicates fail whether they are within exts, already on the certificate or between the two.
Status AddExtraExtension(Certificate& cert, const std::vector<Extension>& exts) {
  if (exts.empty()) return Ok();
  std::set<std::string> ids;
  for (const auto& e : cert.extra_extensions) {
    if (!ids.insert(e.id).second) return std::unexpected(ErrUniqueExtensions());
  }
  for (const auto& e : exts) {
    if (!ids.insert(e.id).second) return std::unexpected(ErrUniqueExtensions());
  }
  // Only the id and value are carried over; the middle member becomes false whatever the input
  // held.
  for (const auto& e : exts) cert.extra_extensions.push_back(Extension{e.id, false, e.value});
  return Ok();
}

}  // namespace nyrda::extensions
