// Keys, hashes, signatures and certificate parsing.
//
// Keys are ECDSA (any named curve; every generated key is on P-256) or RSA;
// any other kind is "unsupported" and reported with the kind's name. Key
// values hold a shared, immutable OpenSSL key: copies are cheap and refer to
// the same key. Private key material is cleared by OpenSSL when the last copy
// goes; private keys have no text form, formatter or stream operator, so
// they cannot reach a log line by accident.
//
// Signatures are always made and checked over SHA-256. ECDSA signatures are
// the DER SEQUENCE {R, S}; bytes after that sequence are ignored on checking.
// RSA signatures are RSA-PSS with SHA-256 and automatic salt length.
//
// Thread safety: every function is pure apart from the secure random source
// and may be called from any number of threads at once. Key and Certificate
// values may be shared read-only between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest/digest.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace nyrda::pkcrypto {

using Bytes = std::vector<std::byte>;
using ConstBytes = std::span<const std::byte>;

inline constexpr ErrorClass ErrParse("unable to parse");
inline constexpr ErrorClass ErrSign("unable to generate signature");
inline constexpr ErrorClass ErrUnsupportedKey("unsupported key type");
inline constexpr ErrorClass ErrVerifySignature("signature verification error");

// RSA-PSS salt length: 0 means automatic (as long as the key allows when
// signing, detected when checking).
inline constexpr int NyrdaPSSSaltLength = 0;
inline constexpr int NyrdaRSAKeyBits = 2048;

enum class KeyKind { kECDSA, kRSA, kUnsupported };

// A public key (or, default-constructed, none).
class PublicKey {
 public:
  PublicKey() = default;
  // Takes over one reference of `key`.
  static PublicKey Adopt(EVP_PKEY* key);
  // Parses a PKIX SubjectPublicKeyInfo.
  static Result<PublicKey> ParsePKIX(ConstBytes der);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  KeyKind Kind() const;
  // The name of the key's kind ("ECDSA", "RSA", or the library's name for
  // any other kind; "<nil>" for no key).
  std::string KindName() const;
  // The PKIX SubjectPublicKeyInfo DER encoding.
  Result<Bytes> MarshalPKIX() const;
  bool Equal(const PublicKey& other) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A private key (or, default-constructed, none). Not printable.
class PrivateKey {
 public:
  PrivateKey() = default;
  static PrivateKey Adopt(EVP_PKEY* key);
  // Parses a DER private key: PKCS#8, SEC 1 (EC) or PKCS#1 (RSA).
  static Result<PrivateKey> ParseDER(ConstBytes der);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  KeyKind Kind() const;
  std::string KindName() const;
  // Unencrypted PKCS#8 DER. The caller owns the secret bytes: wipe them.
  Result<Bytes> MarshalPKCS8() const;
  // SEC 1 "EC PRIVATE KEY" DER (ECDSA keys only).
  Result<Bytes> MarshalEC() const;

 private:
  struct SignContexts;
  friend Result<Bytes> SignWithoutHashing(const PrivateKey& key, ConstBytes digest);

  std::shared_ptr<EVP_PKEY> key_;
  // Signing contexts made for this key and kept for its next signatures
  // (shared by the copies of the key).
  std::shared_ptr<SignContexts> contexts_;
};

// A new ECDSA key on P-256.
Result<PrivateKey> GeneratePrivateKey();
// A new ECDSA key on the named curve ("P-224", "P-256", "P-384", "P-521").
Result<PrivateKey> GeneratePrivateECDSAKey(std::string_view curve);
// A new RSA key (tests only; the system never generates RSA keys).
Result<PrivateKey> GeneratePrivateRSAKey(int bits = NyrdaRSAKeyBits);

// The public half of an ECDSA or RSA key; ErrUnsupportedKey otherwise.
Result<PublicKey> PublicKeyFromPrivate(const PrivateKey& key);

Bytes SHA256Hash(ConstBytes data);

// An incremental SHA-256. Sum() gives the digest of everything written so
// far without changing the state.
class Hash final : public io::Writer {
 public:
  Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  Result<size_t> Write(io::ConstByteSpan buf) override;
  Bytes Sum() const;
  void Reset();

 private:
  digest::Digest digest_;
};
std::unique_ptr<Hash> NewHash();

Result<Bytes> HashAndSign(const PrivateKey& key, ConstBytes data);
Result<Bytes> SignWithoutHashing(const PrivateKey& key, ConstBytes digest);
Status HashAndVerifySignature(const PublicKey& key, ConstBytes data, ConstBytes signature);
Status VerifySignatureWithoutHashing(const PublicKey& key, ConstBytes digest, ConstBytes signature);

// The two integers of an ECDSA signature, big-endian magnitudes.
struct ECDSASignature {
  Bytes r, s;
  bool r_negative = false, s_negative = false;
};
Result<Bytes> MarshalECDSASignature(const ECDSASignature& sig);
// Decodes the DER SEQUENCE{R, S} at the front; bytes after the sequence and
// elements after S inside it are ignored.
Result<ECDSASignature> UnmarshalECDSASignature(ConstBytes der);

// One certificate extension.
struct Extension {
  std::string id;  // dotted object identifier, e.g. "2.999.2.1"
  bool critical = false;
  Bytes value;
};

// Key usage bits.
enum KeyUsage : int {
  KeyUsageDigitalSignature = 1 << 0,
  KeyUsageContentCommitment = 1 << 1,
  KeyUsageKeyEncipherment = 1 << 2,
  KeyUsageDataEncipherment = 1 << 3,
  KeyUsageKeyAgreement = 1 << 4,
  KeyUsageCertSign = 1 << 5,
  KeyUsageCRLSign = 1 << 6,
  KeyUsageEncipherOnly = 1 << 7,
  KeyUsageDecipherOnly = 1 << 8,
};

enum class ExtKeyUsage { kServerAuth, kClientAuth };

// An X.509 certificate: either parsed (raw bytes and x509 present) or a
// template for a new certificate.
struct Certificate {
  // Parsed certificates only: the DER as received, its to-be-signed part and
  // signature exactly as they appear in it, and the library's parsed form.
  Bytes raw;
  Bytes raw_tbs;
  Bytes signature;
  std::shared_ptr<X509> x509;

  Bytes serial_number;  // big-endian magnitude
  std::vector<std::string> subject_organization;
  int key_usage = 0;
  std::vector<ExtKeyUsage> ext_key_usage;
  bool basic_constraints_valid = false;
  bool is_ca = false;
  PublicKey public_key;  // absent for a key of unknown algorithm
  // Every extension of a parsed certificate, in its order.
  std::vector<Extension> extensions;
  // Extensions to write when this record is used as a template.
  std::vector<Extension> extra_extensions;
};

// Parses one DER certificate; the whole input must be the certificate. The
// parser's own error is returned (no class).
Result<Certificate> CertFromDER(ConstBytes der);
// Parses every entry in order; the first failure gives ErrParse "unable to
// parse certificate at index %d".
Result<std::vector<Certificate>> CertsFromDER(const std::vector<Bytes>& ders);
// Every "CERTIFICATE" PEM block in order; other blocks are skipped; no block
// gives an empty list.
Result<std::vector<Certificate>> CertsFromPEM(ConstBytes pem);

// An ordered list of DER certificates.
class EncodedChain {
 public:
  void AddCert(ConstBytes der) { chain_.emplace_back(der.begin(), der.end()); }
  Result<std::vector<Certificate>> Parse() const { return CertsFromDER(chain_); }
  const std::vector<Bytes>& Chain() const { return chain_; }

 private:
  std::vector<Bytes> chain_;
};

}  // namespace nyrda::pkcrypto
