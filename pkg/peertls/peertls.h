// Certificate templates, certificate creation and the building blocks of
// peer verification during the TLS handshake.
//
// A peer presents its chain in one fixed order: the leaf at LeafIndex, its
// certificate authority at CAIndex, then the certificates above the CA, each
// signed by the next, the last one self-signed.
//
// Thread safety: the functions keep no state. A callback made by
// VerifyPeerFunc holds only its checks and may run in many handshakes at once.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"

namespace nyrda::peertls {

using Bytes = std::vector<std::byte>;
using pkcrypto::Certificate;

inline constexpr size_t LeafIndex = 0;
inline constexpr size_t CAIndex = 1;

inline constexpr ErrorClass ErrTLSTemplate("tls template error");
inline constexpr ErrorClass ErrVerifyCertificateChain(
    "certificate chain signature verification failed");
inline constexpr ErrorClass ErrVerifyPeerCert("tls peer certificate verification error");
inline constexpr ErrorClass ErrVerifyCAWhitelist("not signed by any CA in the whitelist");

// A failure that the RPC dialer must not retry.
class NonTemporaryError {
 public:
  explicit NonTemporaryError(nyrda::Error err) : err_(std::move(err)) {}
  bool Temporary() const { return false; }
  const nyrda::Error& Err() const { return err_; }
  const std::string& Error() const { return err_.Text(); }

 private:
  nyrda::Error err_;
};

// A check of a peer's chain: the raw DER certificates as sent and the parsed
// chains (always exactly one: the parsed raw certificates in their order).
using PeerCertVerificationFunc = std::function<Status(
    const std::vector<Bytes>& rawCerts, const std::vector<std::vector<Certificate>>& chains)>;

// The TLS peer-verification callback; called with the raw certificates the
// peer sent.
using VerifyPeerCertificateFunc =
    std::function<std::expected<void, NonTemporaryError>(const std::vector<Bytes>& rawCerts)>;

// Fresh templates with a random 128-bit serial number, organisation "Nyrda",
// and the key usages of a CA (certificate signing, CA true) or a leaf
// (digital signature and key encipherment, CA false).
Result<Certificate> CATemplate();
Result<Certificate> LeafTemplate();

// Creates and signs a certificate for `signee` from `tmpl`, issued by
// `issuer` (whose subject becomes the issuer name), signed with `signer`.
// Every extension a parsed template already carries is written again; the
// template itself is not changed and no extension OID is written twice.
// Both validity dates are 0001-01-01 00:00:00 UTC.
Result<Certificate> CreateCertificate(const pkcrypto::PublicKey& signee,
                                      const pkcrypto::PrivateKey& signer, const Certificate& tmpl,
                                      const Certificate& issuer);
// CreateCertificate with the key's public half and the template as issuer.
Result<Certificate> CreateSelfSignedCertificate(const pkcrypto::PrivateKey& key,
                                                const Certificate& tmpl);

// A certificate chain with its key, as the TLS layer presents it.
struct TLSCertificate {
  std::vector<Bytes> Certificate;  // raw DER chain, leaf first
  std::optional<pkcrypto::Certificate> Leaf;
  pkcrypto::PrivateKey PrivateKey;
};
// When no leaf is given the chain's first entry is parsed as the leaf.
Result<TLSCertificate> TLSCert(const std::vector<Bytes>& chain, const Certificate* leaf,
                               const pkcrypto::PrivateKey& key);

// SHA-256 of SHA-256 of the key's PKIX encoding.
Result<Bytes> DoubleSHA256PublicKey(const pkcrypto::PublicKey& key);

// The callback that parses the peer's raw certificates and runs every present
// check in order; every failure comes back under ErrVerifyPeerCert as a
// NonTemporaryError.
VerifyPeerCertificateFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> checks);

// The chain-signature check of the first parsed chain.
Status VerifyPeerCertChains(const std::vector<Bytes>& rawCerts,
                            const std::vector<std::vector<Certificate>>& chains);

// No list gives no check (an empty function). A list, even an empty one,
// gives a check that accepts a chain whose CA certificate is signed by one
// of the listed certificates, and otherwise fails with ErrVerifyCAWhitelist
// "CA cert".
PeerCertVerificationFunc VerifyCAWhitelist(std::optional<std::vector<Certificate>> cas);

// Each certificate must verify against the next; the last against itself.
Status verifyChainSignatures(const std::vector<Certificate>& certs);
// The parent's key over the child's raw to-be-signed bytes and signature.
Status verifyCertSignature(const Certificate& parent, const Certificate& child);

}  // namespace nyrda::peertls
