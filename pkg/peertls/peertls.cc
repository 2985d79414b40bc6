/*
 * Builds X.509 certificates with OpenSSL and checks the signatures in a peer's chain. A template,
 * or a certificate parsed earlier, goes into CreateCertificate, which assembles names, dates and
 * extensions, signs the result and parses its DER, so what comes back can act as issuer or
 * template for the next one. On the receiving side VerifyPeerFunc parses the raw chain once and
 * hands it to each check until one fails. Failures travel as Result or Status values, and text
 * from OpenSSL is taken from its per-thread error queue by SslError.
 */
#include "pkg/peertls/peertls.h"

#include <memory>
#include <set>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/pkcrypto/der.h"

namespace nyrda::peertls {
namespace {

namespace der = pkcrypto::der;
using pkcrypto::Extension;

// Dotted decimal text, the same form as Extension::id, because CreateCertificate compares the two
// as strings when it looks for an extension the template already supplies.
constexpr std::string_view kKeyUsageOID = "2.5.29.15";
constexpr std::string_view kExtKeyUsageOID = "2.5.29.37";
constexpr std::string_view kBasicConstraintsOID = "2.5.29.19";
constexpr std::string_view kServerAuthOID = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kClientAuthOID = "1.3.6.1.5.5.7.3.2";
// GeneralizedTime layout YYYYMMDDHHMMSSZ. The four-digit year is what makes year 1 expressible;
// UTCTime has only two digits for it.
constexpr const char* kZeroTime = "00010101000000Z";

// Takes the oldest queued error, the one nearest the cause, then empties the queue so that a later
// failure can't report a leftover. Call it right after the OpenSSL call that failed.
std::string SslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "x509: unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<Bytes> newSerialNumber() {
  Bytes serial(16);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(serial.data()), int(serial.size())) != 1) {
    return std::unexpected(
        Error(fmt::format("failed to generateServerTls serial number: {}", SslError())));
  }
  // Keep the minimal big-endian magnitude, as a parsed certificate has it.
  size_t skip = 0;
  while (skip < serial.size() && serial[skip] == std::byte{0}) ++skip;
  // A draw starting 00 3A becomes 15 bytes starting 3A. Without this step the template's serial
  // would differ from the one read back from the finished certificate, since an INTEGER doesn't
  // keep leading zero padding.
  serial.erase(serial.begin(), serial.begin() + skip);
  return serial;
}

// Fills only plain fields and leaves x509 unset, which makes NameOf build the subject from
// subject_organization and CreateCertificate generate the three standard extensions.
Result<Certificate> NewTemplate(int keyUsage, std::vector<pkcrypto::ExtKeyUsage> eku, bool isCA) {
  auto serial = newSerialNumber();
  if (!serial) return std::unexpected(ErrTLSTemplate.Wrap(serial.error()));
  Certificate t;
  t.serial_number = std::move(*serial);
  t.key_usage = keyUsage;
  t.ext_key_usage = std::move(eku);
  t.basic_constraints_valid = true;
  t.is_ca = isCA;
  t.subject_organization = {"Nyrda"};
  return t;
}

// The key usage BIT STRING: bit 0 (digital signature) is the most
// significant bit of the first byte; trailing zero bits are not written.
Bytes KeyUsageValue(int ku) {
  // Certificate signing is bit 5, 0x20, and mirrors to 0x04. Its two trailing zero bits give the
  // content bytes 02 04.
  auto reverse = [](unsigned b) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    return uint8_t(r);
  };
  // The low eight usages land in the first byte. The second is written only when a usage from bit
  // 8 upwards is set.
  uint8_t a[2] = {reverse(unsigned(ku) & 0xFF), reverse((unsigned(ku) >> 8) & 0xFF)};
  size_t len = a[1] != 0 ? 2 : 1;
  int unused = 0;
  uint8_t last = a[len - 1];
  // The loop below ends at the first set bit, so a zero byte has to be kept away from it.
  if (last == 0) {
    unused = 0;
  } else {
    while (!((last >> unused) & 1)) ++unused;
  }
  Bytes content{std::byte(unused)};
  for (size_t i = 0; i < len; ++i) content.push_back(std::byte(a[i]));
  Bytes out;
  der::AppendElement(out, der::kBitString, content);
  return out;
}

// Object identifiers go into one SEQUENCE in the order of the list.
Bytes ExtKeyUsageValue(const std::vector<pkcrypto::ExtKeyUsage>& eku) {
  Bytes body;
  for (auto u : eku) {
    der::AppendOID(body, u == pkcrypto::ExtKeyUsage::kServerAuth ? kServerAuthOID : kClientAuthOID);
  }
  Bytes out;
  der::AppendElement(out, der::kSequence, body);
  return out;
}

Bytes BasicConstraintsValue(bool isCA) {
  Bytes body;
  // DER leaves out a field that equals its default, and CA defaults to false. A CA therefore gives
  // 30 03 01 01 FF and a leaf the empty sequence 30 00.
  if (isCA) {
    const std::byte t[] = {std::byte{0x01}, std::byte{0x01}, std::byte{0xFF}};
    body.assign(std::begin(t), std::end(t));
  }
  Bytes out;
  der::AppendElement(out, der::kSequence, body);
  return out;
}

// The deleters let CreateCertificate return early at any step without leaking; unique_ptr doesn't
// call them for null.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// Returns a name the caller owns, or null on failure. A parsed certificate's subject is duplicated
// from its X509 object, so an issuer name matches the issuer's subject exactly; changing
// subject_organization on such a certificate has no effect here.
std::unique_ptr<X509_NAME, NameFree> NameOf(const Certificate& c) {
  if (c.x509)
    return std::unique_ptr<X509_NAME, NameFree>(X509_NAME_dup(X509_get_subject_name(c.x509.get())));
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  for (const auto& org : c.subject_organization) {
    X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>(org.data()), int(org.size()),
                               -1, 0);
  }
  return name;
}

// Appends one extension, so the order of calls is the order in the certificate.
// X509_EXTENSION_create_by_OBJ and X509_add_ext both copy their input, which is why each temporary
// is freed as soon as it has been handed over.
Status AddExtension(X509* x, const Extension& ext) {
  // The 1 accepts numeric OIDs only, so a name such as "keyUsage" is refused.
  ASN1_OBJECT* obj = OBJ_txt2obj(ext.id.c_str(), 1);
  if (!obj) return std::unexpected(Error(fmt::format("x509: invalid extension OID {}", ext.id)));
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(ext.value.data()),
                        int(ext.value.size()));
  X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, ext.critical ? 1 : 0, value);
  ASN1_OBJECT_free(obj);
  ASN1_OCTET_STRING_free(value);
  if (!e) return std::unexpected(Error(SslError()));
  int ok = X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  if (!ok) return std::unexpected(Error(SslError()));
  return Ok();
}

}  // namespace

Result<Certificate> CATemplate() {
  return NewTemplate(pkcrypto::KeyUsageCertSign, {pkcrypto::ExtKeyUsage::kServerAuth}, true);
}

Result<Certificate> LeafTemplate() {
  return NewTemplate(pkcrypto::KeyUsageDigitalSignature | pkcrypto::KeyUsageKeyEncipherment,
                     {pkcrypto::ExtKeyUsage::kServerAuth, pkcrypto::ExtKeyUsage::kClientAuth},
                     false);
}

Result<Certificate> CreateCertificate(const pkcrypto::PublicKey& signee,
                                      const pkcrypto::PrivateKey& signer, const Certificate& tmpl,
                                      const Certificate& issuer) {
  // Checked first, so that an unsupported key gives a readable message. Signing below passes a
  // SHA-256 digest, which a key type like Ed25519 does not accept.
  if (signer.Kind() == pkcrypto::KeyKind::kUnsupported) {
    return std::unexpected(
        Error(fmt::format("can't sign certificate with signer key of type {}", signer.KindName())));
  }
  if (!signee) return std::unexpected(Error("x509: no public key to certify"));

  // The extensions to write, without touching the caller's template: the
  // template's extra extensions (first of each OID), then the extensions a
  // parsed template already carries whose OID is not among them yet.
  std::vector<Extension> extra;
  // Holds every OID in extra. It drops later duplicates here and further down suppresses the
  // generated standard extensions.
  std::set<std::string> seen;
  for (const auto* list : {&tmpl.extra_extensions, &tmpl.extensions}) {
    for (const auto& ext : *list) {
      if (seen.insert(ext.id).second) extra.push_back(ext);
    }
  }

  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!x) return std::unexpected(Error(SslError()));
  // Versions are encoded from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x.get(), 2);

  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(tmpl.serial_number.data()),
                         int(tmpl.serial_number.size()), nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!serial) return std::unexpected(Error(SslError()));
  // The setters for serial, names and dates store copies, so the local objects stay owned by this
  // function.
  X509_set_serialNumber(x.get(), serial);
  ASN1_INTEGER_free(serial);

  auto subject = NameOf(tmpl);
  auto issuerName = NameOf(issuer);
  if (!subject || !issuerName) return std::unexpected(Error(SslError()));
  X509_set_subject_name(x.get(), subject.get());
  X509_set_issuer_name(x.get(), issuerName.get());

  // ASN1_TIME and ASN1_GENERALIZEDTIME share one structure, so TimeFree fits and the same object
  // can serve both dates.
  std::unique_ptr<ASN1_TIME, TimeFree> zero(ASN1_GENERALIZEDTIME_new());
  if (!zero || !ASN1_GENERALIZEDTIME_set_string(zero.get(), kZeroTime) ||
      !X509_set1_notBefore(x.get(), zero.get()) || !X509_set1_notAfter(x.get(), zero.get())) {
    return std::unexpected(Error(SslError()));
  }
  if (!X509_set_pubkey(x.get(), signee.get())) return std::unexpected(Error(SslError()));

  auto has = [&](std::string_view oid) { return seen.count(std::string(oid)) > 0; };
  // Generated only when the template has no extension with this OID. For a re-signed parsed
  // certificate the carried bytes win, and a changed key_usage, ext_key_usage or is_ca field is
  // not written.
  if (tmpl.key_usage != 0 && !has(kKeyUsageOID)) {
    NY_RETURN_IF_ERROR(
        AddExtension(x.get(), {std::string(kKeyUsageOID), true, KeyUsageValue(tmpl.key_usage)}));
  }
  if (!tmpl.ext_key_usage.empty() && !has(kExtKeyUsageOID)) {
    NY_RETURN_IF_ERROR(AddExtension(
        x.get(), {std::string(kExtKeyUsageOID), false, ExtKeyUsageValue(tmpl.ext_key_usage)}));
  }
  if (tmpl.basic_constraints_valid && !has(kBasicConstraintsOID)) {
    NY_RETURN_IF_ERROR(AddExtension(
        x.get(), {std::string(kBasicConstraintsOID), true, BasicConstraintsValue(tmpl.is_ca)}));
  }
  for (const auto& ext : extra) NY_RETURN_IF_ERROR(AddExtension(x.get(), ext));

  // Must come after every setter, because the signature covers all the fields set above.
  if (X509_sign(x.get(), signer.get(), EVP_sha256()) <= 0) {
    return std::unexpected(Error(SslError()));
  }
  unsigned char* out = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return std::unexpected(Error(SslError()));
  Bytes derBytes(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_free(out);
  // Parsing the new DER fills raw, raw_tbs, signature and the other fields from the encoded bytes,
  // just as for a certificate received from a peer.
  return pkcrypto::CertFromDER(derBytes);
}

Result<Certificate> CreateSelfSignedCertificate(const pkcrypto::PrivateKey& key,
                                                const Certificate& tmpl) {
  auto pub = NY_TRY(pkcrypto::PublicKeyFromPrivate(key));
  // Passing the template twice makes subject and issuer names equal. If it is a parsed
  // certificate, its old public key is not used.
  return CreateCertificate(pub, key, tmpl, tmpl);
}

Result<TLSCertificate> TLSCert(const std::vector<Bytes>& chain, const Certificate* leaf,
                               const pkcrypto::PrivateKey& key) {
  TLSCertificate out;
  out.Certificate = chain;
  out.PrivateKey = key;
  // A given leaf is copied and used without parsing the chain, so the pointer need only live for
  // this call.
  if (leaf) {
    out.Leaf = *leaf;
  } else {
    if (chain.empty()) return std::unexpected(Error("tls: empty certificate chain"));
    out.Leaf = NY_TRY(pkcrypto::CertFromDER(chain[0]));
  }
  return out;
}

Result<Bytes> DoubleSHA256PublicKey(const pkcrypto::PublicKey& key) {
  auto pkix = NY_TRY(key.MarshalPKIX());
  return pkcrypto::SHA256Hash(pkcrypto::SHA256Hash(pkix));
}

// Uses raw_tbs rather than a fresh encoding, since a signature holds only for the exact bytes that
// were signed.
Status verifyCertSignature(const Certificate& parent, const Certificate& child) {
  return pkcrypto::HashAndVerifySignature(parent.public_key, child.raw_tbs, child.signature);
}

// For leaf, CA, root the pairs are leaf with CA, CA with root, root with root. The first failure
// ends the walk, and an empty vector passes.
Status verifyChainSignatures(const std::vector<Certificate>& certs) {
  for (size_t i = 0; i < certs.size(); ++i) {
    const Certificate& parent = i + 1 < certs.size() ? certs[i + 1] : certs[i];
    auto st = verifyCertSignature(parent, certs[i]);
    if (!st) return std::unexpected(ErrVerifyCertificateChain.Wrap(st.error()));
  }
  return Ok();
}

// The unused rawCerts keeps the signature equal to PeerCertVerificationFunc, so the function can
// be put straight into a list of checks.
Status VerifyPeerCertChains(const std::vector<Bytes>& rawCerts,
                            const std::vector<std::vector<Certificate>>& chains) {
  if (chains.empty()) return Ok();
  return verifyChainSignatures(chains[0]);
}

PeerCertVerificationFunc VerifyCAWhitelist(std::optional<std::vector<Certificate>> cas) {
  // The empty function is skipped by VerifyPeerFunc, so having no list turns the check off.
  if (!cas) return nullptr;
  return [cas = std::move(*cas)](const std::vector<Bytes>&,
                                 const std::vector<std::vector<Certificate>>& chains) -> Status {
    // A chain of one certificate has no entry at CAIndex and falls through to the error.
    if (!chains.empty() && chains[0].size() > CAIndex) {
      for (const auto& ca : cas) {
        // The list must hold the signer of the peer's CA. The CA itself matches only if it is
        // self-signed. A mismatch just moves on to the next entry, and its error is dropped.
        if (verifyCertSignature(ca, chains[0][CAIndex])) return Ok();
      }
    }
    return std::unexpected(ErrVerifyCAWhitelist.New("CA cert"));
  };
}

VerifyPeerCertificateFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> checks) {
  return [checks = std::move(checks)](
             const std::vector<Bytes>& rawCerts) -> std::expected<void, NonTemporaryError> {
    // All certificates are parsed before any check runs, so one malformed entry rejects the whole
    // chain.
    auto certs = pkcrypto::CertsFromDER(rawCerts);
    if (!certs) return std::unexpected(NonTemporaryError(ErrVerifyPeerCert.Wrap(certs.error())));
    const std::vector<std::vector<Certificate>> chains{std::move(*certs)};
    for (const auto& check : checks) {
      if (!check) continue;
      auto st = check(rawCerts, chains);
      if (!st) return std::unexpected(NonTemporaryError(ErrVerifyPeerCert.Wrap(st.error())));
    }
    return {};
  };
}

}  // namespace nyrda::peertls
