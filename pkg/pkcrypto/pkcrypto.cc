/*
 * Wraps OpenSSL keys, SHA-256, signatures and X.509 certificates in value types that report
 * failures as Result or Status. Raw EVP_PKEY pointers enter through the Adopt methods, which take
 * over one reference, and leave again as encoded bytes. Signing hashes the data, borrows a
 * prepared context from the key's pool, and hands it back only after success. Verification
 * re-encodes ECDSA signatures through the der helpers before OpenSSL sees them. Certificates are
 * sliced by the der reader and also parsed by OpenSSL, so the signed bytes stay exactly as
 * received.
 */
#include "pkg/pkcrypto/pkcrypto.h"

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/pkcrypto/der.h"
#include "platform/digest/digest.h"
#include "platform/sync/mutex.h"

namespace nyrda::pkcrypto {
namespace {

const unsigned char* U(ConstBytes b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// The text of the most recent OpenSSL error, clearing the queue.
std::string SslError(std::string_view what) {
  // ERR_get_error removes the oldest queued entry, so an entry left behind by an earlier call
  // would be reported here in place of the current failure. That is why paths that ignore an
  // OpenSSL error clear the queue themselves.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Takes over the caller's reference, which is released when the last shared_ptr copy goes; the
// caller must not free the key as well.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) {
  if (!k) return nullptr;
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

KeyKind KindOf(EVP_PKEY* k) {
  if (!k) return KeyKind::kUnsupported;
  // Key types other than plain EC and RSA, Ed25519 for example, end up unsupported, and so does a
  // null key. Callers use this one answer to refuse both.
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_EC:
      return KeyKind::kECDSA;
    case EVP_PKEY_RSA:
      return KeyKind::kRSA;
    default:
      return KeyKind::kUnsupported;
  }
}

std::string KindNameOf(EVP_PKEY* k) {
  if (!k) return "<nil>";
  switch (KindOf(k)) {
    case KeyKind::kECDSA:
      return "ECDSA";
    case KeyKind::kRSA:
      return "RSA";
    default:
      break;
  }
  // The provider's own type name lets an error about an unsupported key say which type it was.
  const char* n = EVP_PKEY_get0_type_name(k);
  return n ? n : "unknown";
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// SHA-256 fetched from the provider once: an EVP_sha256() handed to a digest
// call is looked up again, under the library's locks, on every call.
const EVP_MD* SHA256() {
  // Initialisation of a function-local static runs once even when threads race to it. The fetched
  // object is kept for the life of the process, so the pointer may be used without counting
  // references.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

}  // namespace

// Contexts initialised for signing with one key. Making one looks up the
// key's provider and method under the library's global locks, which costs
// more than the signature itself once several threads sign at a time.
struct PrivateKey::SignContexts {
  sync::Mutex mu;
  std::vector<CtxPtr> free NY_GUARDED_BY(mu);

  // A context ready for EVP_PKEY_sign.
  Result<CtxPtr> Take(EVP_PKEY* key, KeyKind kind) {
    {
      // The lock ends with this block, so the slow creation below does not hold up other signers.
      sync::MutexLock g(mu);
      if (!free.empty()) {
        CtxPtr c = std::move(free.back());
        free.pop_back();
        return c;
      }
    }
    // The new context holds its own reference to the key, so the order in which pool and key are
    // destroyed does not matter.
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) {
      return std::unexpected(ErrSign.New(SslError("sign init")));
    }
    // These settings stay with the context, so one taken from the pool needs no further setup.
    // Naming the digest also ties the context to SHA-256: an RSA input of another length than 32
    // bytes is refused.
    if (kind == KeyKind::kRSA) {
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
          EVP_PKEY_CTX_set_signature_md(ctx.get(), SHA256()) <= 0 ||
          EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_MAX) <= 0) {
        return std::unexpected(Error(SslError("crypto/rsa: bad PSS parameters")));
      }
    }
    return ctx;
  }

  void Give(CtxPtr c) {
    sync::MutexLock g(mu);
    // Enough for the threads that sign at once; more are freed.
    if (free.size() < 64) free.push_back(std::move(c));
  }
};

// A null key gives an empty PublicKey, whose kind is unsupported.
PublicKey PublicKey::Adopt(EVP_PKEY* key) {
  PublicKey p;
  p.key_ = Own(key);
  return p;
}

Result<PublicKey> PublicKey::ParsePKIX(ConstBytes der) {
  const unsigned char* p = U(der);
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(der.size()));
  if (!k) return std::unexpected(Error(SslError("x509: failed to parse public key")));
  // d2i_PUBKEY moves p past what it consumed, so any gap to the end means extra bytes. The key
  // exists by then and has no owner yet, so it is freed by hand.
  if (p != U(der) + der.size()) {
    EVP_PKEY_free(k);
    return std::unexpected(Error("x509: trailing data after ASN.1 of public-key"));
  }
  return Adopt(k);
}

KeyKind PublicKey::Kind() const { return KindOf(key_.get()); }
std::string PublicKey::KindName() const { return KindNameOf(key_.get()); }

Result<Bytes> PublicKey::MarshalPKIX() const {
  if (!key_) return std::unexpected(ErrUnsupportedKey.New("<nil>"));
  // With a null output pointer i2d allocates the buffer itself, which must go back through
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key_.get(), &out);
  if (n <= 0) return std::unexpected(Error(SslError("x509: unable to marshal public key")));
  Bytes b(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_free(out);
  return b;
}

bool PublicKey::Equal(const PublicKey& other) const {
  // Two empty keys are equal, and an empty key differs from any real one.
  if (!key_ || !other.key_) return !key_ && !other.key_;
  // EVP_PKEY_eq returns negative values for differing or unsupported types, so only 1 counts as
  // equal.
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

PrivateKey PrivateKey::Adopt(EVP_PKEY* key) {
  PrivateKey p;
  p.key_ = Own(key);
  // An empty key gets no pool, so contexts_ may be dereferenced only after the kind has been
  // checked, as SignWithoutHashing does.
  if (p.key_) p.contexts_ = std::make_shared<SignContexts>();
  return p;
}

Result<PrivateKey> PrivateKey::ParseDER(ConstBytes der) {
  // PKCS#8 first, then the key-specific forms.
  const unsigned char* p = U(der);
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
  if (!k) {
    // The library's detail is dropped here, and clearing the queue keeps it out of the next
    // SslError.
    ERR_clear_error();
    return std::unexpected(Error("x509: failed to parse private key"));
  }
  return Adopt(k);
}

KeyKind PrivateKey::Kind() const { return KindOf(key_.get()); }
std::string PrivateKey::KindName() const { return KindNameOf(key_.get()); }

Result<Bytes> PrivateKey::MarshalPKCS8() const {
  if (!key_) return std::unexpected(ErrUnsupportedKey.New("<nil>"));
  unsigned char* out = nullptr;
  int n = 0;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (!info) return std::unexpected(Error(SslError("x509: unable to marshal private key")));
  n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return std::unexpected(Error(SslError("x509: unable to marshal private key")));
  Bytes b(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  // The buffer holds the private key in the clear, so it is wiped before release. The returned
  // copy is the caller's to protect.
  OPENSSL_clear_free(out, size_t(n));
  return b;
}

Result<Bytes> PrivateKey::MarshalEC() const {
  // An empty key has the unsupported kind, so this one test covers it too.
  if (Kind() != KeyKind::kECDSA) return std::unexpected(ErrUnsupportedKey.New(KindName()));
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key_.get(), &out);  // SEC 1 for EC keys
  if (n <= 0) return std::unexpected(Error(SslError("x509: unable to marshal EC private key")));
  Bytes b(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_clear_free(out, size_t(n));
  return b;
}

Result<PrivateKey> GeneratePrivateKey() { return GeneratePrivateECDSAKey("P-256"); }

Result<PrivateKey> GeneratePrivateECDSAKey(std::string_view curve) {
  // A string_view need not end in a null byte, which EVP_EC_gen needs, hence the copy.
  std::string name(curve);
  EVP_PKEY* k = EVP_EC_gen(name.c_str());
  if (!k) return std::unexpected(Error(SslError("ecdsa: key generation failed")));
  return PrivateKey::Adopt(k);
}

Result<PrivateKey> GeneratePrivateRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return std::unexpected(Error(SslError("rsa: key generation failed")));
  return PrivateKey::Adopt(k);
}

Result<PublicKey> PublicKeyFromPrivate(const PrivateKey& key) {
  if (key.Kind() == KeyKind::kUnsupported) {
    return std::unexpected(ErrUnsupportedKey.New(key.KindName()));
  }
  // Round-trip through the public encoding so the result holds no secret.
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key.get(), &out);
  if (n <= 0) return std::unexpected(Error(SslError("x509: unable to marshal public key")));
  // d2i_PUBKEY advances the pointer it is given; parsing through p leaves out at the start of the
  // allocation so it can be freed.
  const unsigned char* p = out;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(out);
  if (!pub) return std::unexpected(Error(SslError("x509: failed to parse public key")));
  return PublicKey::Adopt(pub);
}

Bytes SHA256Hash(ConstBytes data) {
  // One digest per thread, kept for its next digests (Sum starts it afresh).
  thread_local digest::Digest d(SHA256());
  d.Update(data);
  std::string sum = d.Sum();
  Bytes out(sum.size());
  std::memcpy(out.data(), sum.data(), sum.size());
  return out;
}

Hash::Hash() : digest_(SHA256()) {}

// Takes the whole buffer every time, so the count returned equals the input size.
Result<size_t> Hash::Write(io::ConstByteSpan buf) {
  digest_.Update(buf);
  return buf.size();
}

Bytes Hash::Sum() const {
  std::string sum = digest_.SumSoFar();
  Bytes out(sum.size());
  std::memcpy(out.data(), sum.data(), sum.size());
  return out;
}

void Hash::Reset() { digest_ = digest::Digest(SHA256()); }

std::unique_ptr<Hash> NewHash() { return std::make_unique<Hash>(); }

Result<Bytes> HashAndSign(const PrivateKey& key, ConstBytes data) {
  // The 32-byte result matches the SHA-256 setting that Take puts on RSA contexts.
  Bytes digest = SHA256Hash(data);
  return ErrSign.Wrap(SignWithoutHashing(key, digest));
}

Result<Bytes> SignWithoutHashing(const PrivateKey& key, ConstBytes digest) {
  KeyKind kind = key.Kind();
  if (kind == KeyKind::kUnsupported) return std::unexpected(ErrUnsupportedKey.New(key.KindName()));
  // From here the context belongs to this call. Each early return destroys it through CtxPtr, and
  // only the success path at the end puts it back.
  CtxPtr ctx = NY_TRY(key.contexts_->Take(key.get(), kind));
  auto failed = [&] {
    return std::unexpected(kind == KeyKind::kRSA ? Error(SslError("crypto/rsa: signing failed"))
                                                 : ErrSign.New(SslError("ecdsa: signing failed")));
  };
  size_t len = 0;
  // Called without a buffer, EVP_PKEY_sign reports only the largest possible size. DER-encoded
  // ECDSA signatures vary in length, so the real call updates len and the vector is cut to it
  // afterwards.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, U(digest), digest.size()) <= 0) return failed();
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(digest),
                    digest.size()) <= 0) {
    return failed();
  }
  sig.resize(len);
  key.contexts_->Give(std::move(ctx));  // a context that failed is not kept
  return sig;
}

Status HashAndVerifySignature(const PublicKey& key, ConstBytes data, ConstBytes signature) {
  Bytes digest = SHA256Hash(data);
  return VerifySignatureWithoutHashing(key, digest, signature);
}

Result<Bytes> MarshalECDSASignature(const ECDSASignature& sig) {
  // The writer below takes magnitudes only, so a negative value would silently lose its sign.
  if (sig.r_negative || sig.s_negative) {
    return std::unexpected(Error("asn1: cannot marshal a negative signature value"));
  }
  Bytes body;
  der::AppendUnsignedInteger(body, sig.r);
  der::AppendUnsignedInteger(body, sig.s);
  Bytes out;
  der::AppendElement(out, der::kSequence, body);
  return out;
}

Result<ECDSASignature> UnmarshalECDSASignature(ConstBytes in) {
  auto seq = NY_TRY(der::ReadTagged(in, der::kSequence, nullptr));
  ConstBytes rest;
  // rest starts just after R, and the next read takes S from there.
  auto r = NY_TRY(der::ReadTagged(seq.content, der::kInteger, &rest));
  // Elements after S inside the sequence are allowed and ignored, as other
  // peers' decoders do (later versions of a structure may append fields).
  auto s = NY_TRY(der::ReadTagged(rest, der::kInteger, &rest));
  ECDSASignature sig;
  sig.r = NY_TRY(der::IntegerMagnitude(r.content, &sig.r_negative));
  sig.s = NY_TRY(der::IntegerMagnitude(s.content, &sig.s_negative));
  return sig;
}

Status VerifySignatureWithoutHashing(const PublicKey& key, ConstBytes digest,
                                     ConstBytes signature) {
  KeyKind kind = key.Kind();
  if (kind == KeyKind::kUnsupported) return std::unexpected(ErrUnsupportedKey.New(key.KindName()));
  // Declared outside the branch because signature is pointed at these bytes and is still read by
  // the verify call below.
  Bytes canonical;
  if (kind == KeyKind::kECDSA) {
    // The library refuses bytes after the sequence: decode and re-encode.
    auto sig = UnmarshalECDSASignature(signature);
    if (!sig) {
      return std::unexpected(
          ErrVerifySignature.Newf("unable to unmarshal ecdsa signature: {}", sig.error().Text()));
    }
    // Zero arrives as an empty magnitude, so 30 06 02 01 00 02 01 00 decodes without error and is
    // turned away here.
    if (sig->r_negative || sig->s_negative || sig->r.empty() || sig->s.empty()) {
      return std::unexpected(ErrVerifySignature.New("signature is not valid"));
    }
    // value() cannot fail, since negative numbers, the one thing the encoder refuses, were ruled
    // out above.
    canonical = MarshalECDSASignature(*sig).value();
    signature = canonical;
  }
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0;
  if (ok && kind == KeyKind::kRSA) {
    // Signing uses the longest salt that fits, but the verifier recovers the length from the
    // signature, so PSS signatures with other salt lengths are accepted too.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) > 0;
  }
  // EVP_PKEY_verify returns 0 for a mismatch and may return a negative value for other failures,
  // so the comparison must be with 1. Both give the caller the same error.
  ok = ok &&
       EVP_PKEY_verify(ctx.get(), U(signature), signature.size(), U(digest), digest.size()) == 1;
  // A failed verification leaves entries in the queue that a later SslError on this thread would
  // otherwise pick up.
  ERR_clear_error();
  if (!ok) return std::unexpected(ErrVerifySignature.New("signature is not valid"));
  return Ok();
}

namespace {

void CollectOrganization(X509_NAME* name, std::vector<std::string>& out) {
  int idx = -1;
  // The search resumes after the index passed in, so -1 starts at the beginning and feeding idx
  // back visits each organization entry, keeping repeated ones in order.
  while ((idx = X509_NAME_get_index_by_NID(name, NID_organizationName, idx)) >= 0) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, idx);
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A value that cannot be converted to UTF-8 is skipped; an empty one is kept as an empty
    // string.
    if (n >= 0) {
      out.emplace_back(reinterpret_cast<char*>(utf8), size_t(n));
      OPENSSL_free(utf8);
    }
  }
}

}  // namespace

Result<Certificate> CertFromDER(ConstBytes in) {
  // Slice the to-be-signed part and the signature as they were received.
  auto outer = der::ReadTagged(in, der::kSequence, nullptr);
  if (!outer) return std::unexpected(Error("x509: malformed certificate"));
  // Compares the outer element with the whole input, so nothing may follow the certificate.
  if (outer->whole.size() != in.size()) return std::unexpected(Error("x509: trailing data"));
  ConstBytes rest;
  // A certificate is a sequence of three parts: signed body, algorithm identifier and signature
  // bits. Each read continues from the rest left by the one before, so their order is fixed.
  auto tbs = der::ReadTagged(outer->content, der::kSequence, &rest);
  if (!tbs) return std::unexpected(Error("x509: malformed tbs certificate"));
  auto alg = der::ReadTagged(rest, der::kSequence, &rest);
  if (!alg) return std::unexpected(Error("x509: malformed signature algorithm identifier"));
  auto sigbits = der::ReadTagged(rest, der::kBitString, &rest);
  if (!sigbits || sigbits->content.empty() || !rest.empty()) {
    return std::unexpected(Error("x509: malformed signature"));
  }

  const unsigned char* p = U(in);
  X509* raw = d2i_X509(nullptr, &p, long(in.size()));
  if (!raw) return std::unexpected(Error(SslError("x509: malformed certificate")));
  // Owning the object from here on lets every later return release it; raw is just a borrowed view
  // of the same object.
  std::shared_ptr<X509> x(raw, X509_free);
  if (p != U(in) + in.size()) return std::unexpected(Error("x509: trailing data"));

  Certificate c;
  c.raw.assign(in.begin(), in.end());
  // Copies the tag and length as well as the content, because the signature covers the complete
  // element.
  c.raw_tbs.assign(tbs->whole.begin(), tbs->whole.end());
  // The first content byte of a BIT STRING counts its unused bits and is not part of the
  // signature. The emptiness check above guarantees that byte exists.
  c.signature.assign(sigbits->content.begin() + 1, sigbits->content.end());
  c.x509 = x;

  const ASN1_INTEGER* serial = X509_get0_serialNumber(raw);
  BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (bn) {
    // BN_num_bytes is 0 for zero, so a zero serial number is stored as an empty vector.
    c.serial_number.resize(size_t(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(c.serial_number.data()));
  }
  CollectOrganization(X509_get_subject_name(raw), c.subject_organization);

  // This call makes OpenSSL decode and cache the extensions, and the flags tell which were
  // present.
  uint32_t flags = X509_get_extension_flags(raw);
  if (flags & EXFLAG_INVALID) return std::unexpected(Error("x509: invalid certificate extensions"));
  // Without the extension X509_get_key_usage returns all bits set, so skipping this test would
  // grant every usage to a certificate that states none.
  if (flags & EXFLAG_KUSAGE) {
    uint32_t ku = X509_get_key_usage(raw);
    struct {
      uint32_t ssl;
      int ours;
    } const map[] = {{KU_DIGITAL_SIGNATURE, KeyUsageDigitalSignature},
                     {KU_NON_REPUDIATION, KeyUsageContentCommitment},
                     {KU_KEY_ENCIPHERMENT, KeyUsageKeyEncipherment},
                     {KU_DATA_ENCIPHERMENT, KeyUsageDataEncipherment},
                     {KU_KEY_AGREEMENT, KeyUsageKeyAgreement},
                     {KU_KEY_CERT_SIGN, KeyUsageCertSign},
                     {KU_CRL_SIGN, KeyUsageCRLSign},
                     {KU_ENCIPHER_ONLY, KeyUsageEncipherOnly},
                     {KU_DECIPHER_ONLY, KeyUsageDecipherOnly}};
    // The two sets of constants are translated bit by bit: a certificate with KU_KEY_CERT_SIGN and
    // KU_CRL_SIGN gets KeyUsageCertSign and KeyUsageCRLSign.
    for (const auto& m : map) {
      if (ku & m.ssl) c.key_usage |= m.ours;
    }
  }
  // The same guard as for key usage, since the extended value is also all ones when the extension
  // is absent. Only the two purposes below are recorded, server first whatever their order in the
  // certificate.
  if (flags & EXFLAG_XKUSAGE) {
    uint32_t xku = X509_get_extended_key_usage(raw);
    if (xku & XKU_SSL_SERVER) c.ext_key_usage.push_back(ExtKeyUsage::kServerAuth);
    if (xku & XKU_SSL_CLIENT) c.ext_key_usage.push_back(ExtKeyUsage::kClientAuth);
  }
  c.basic_constraints_valid = (flags & EXFLAG_BCONS) != 0;
  c.is_ca = (flags & EXFLAG_CA) != 0 && c.basic_constraints_valid;

  EVP_PKEY* pub = X509_get_pubkey(raw);  // adds a reference
  if (pub) {
    c.public_key = PublicKey::Adopt(pub);
  } else {
    ERR_clear_error();
  }

  int n = X509_get_ext_count(raw);
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = X509_get_ext(raw, i);
    Extension ext;
    ASN1_OBJECT* obj = X509_EXTENSION_get_object(e);
    char buf[128];
    // The last argument asks for dotted digits instead of a name. The return value is the full
    // text length even when the buffer was too small, so 128 or more means the text was cut and is
    // refused.
    int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (len <= 0 || size_t(len) >= sizeof buf) {
      return std::unexpected(Error("x509: malformed extension OID"));
    }
    ext.id.assign(buf, size_t(len));
    ext.critical = X509_EXTENSION_get_critical(e) > 0;
    ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    auto* d = reinterpret_cast<const std::byte*>(ASN1_STRING_get0_data(v));
    // Stores the content of the extension's octet string, without that string's own tag and
    // length.
    ext.value.assign(d, d + ASN1_STRING_length(v));
    c.extensions.push_back(std::move(ext));
  }
  ERR_clear_error();
  return c;
}

Result<std::vector<Certificate>> CertsFromDER(const std::vector<Bytes>& ders) {
  std::vector<Certificate> out;
  out.reserve(ders.size());
  for (size_t i = 0; i < ders.size(); ++i) {
    auto c = CertFromDER(ders[i]);
    // One bad entry fails the whole list. The index counts from zero, and the error from
    // CertFromDER is not passed on.
    if (!c) return std::unexpected(ErrParse.Newf("unable to parse certificate at index {}", i));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<Certificate>> CertsFromPEM(ConstBytes pem) {
  std::vector<Bytes> ders;
  // An empty span may carry a null pointer, for which BIO_new_mem_buf fails, so empty input is
  // answered here with an empty list.
  if (pem.empty()) return std::vector<Certificate>{};
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return std::unexpected(Error("pem: out of memory"));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of blocks also ends the loop this way, and the queue entry it leaves is cleared
    // after the loop.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Blocks of other types are passed over and not counted, so with a key block first, index 0 in
    // a parse error still means the first certificate.
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      auto* d = reinterpret_cast<std::byte*>(data);
      ders.emplace_back(d, d + len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    // A skipped block may be a private key, so the decoded bytes are wiped before release.
    OPENSSL_clear_free(data, size_t(len));
  }
  BIO_free(bio);
  ERR_clear_error();
  return CertsFromDER(ders);
}

}  // namespace nyrda::pkcrypto
