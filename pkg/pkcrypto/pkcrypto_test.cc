/*
 * Exercises the key, signature, hash and certificate functions with fresh OpenSSL keys and with
 * certificates built directly by the library, so the parser is fed input that pkcrypto itself did
 * not make. The tests share no state and can run in any order. Several of them compare complete
 * error texts, so the wording and the nesting of error classes are fixed here too. Two
 * compile-time assertions keep private keys from becoming printable.
 */
#include "pkg/pkcrypto/pkcrypto.h"

#include <atomic>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/encoding/encoding.h"

namespace nyrda::pkcrypto {
namespace {

// The result is a view, so the text behind it must outlive its use. A temporary passed straight
// into a call lives until the end of that full expression.
ConstBytes B(std::string_view s) { return encoding::AsBytes(s); }

// A minimal self-signed certificate made directly with the library.
Bytes MakeCertDER(const PrivateKey& key, long serial) {
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_get_subject_name(x);
  // Length -1 makes OpenSSL measure the string itself; the last two arguments append the entry as
  // a new name component.
  X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  // Issuer equals subject, which together with signing by the same key makes the certificate
  // self-signed.
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  // With a null out pointer i2d_X509 allocates the buffer, so the bytes are copied into der before
  // OPENSSL_free releases it.
  int n = i2d_X509(x, &out);
  Bytes der(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// The trailing newline lets blocks be joined directly, with each BEGIN line starting on a line of
// its own.
std::string PEMBlock(std::string_view type, ConstBytes der) {
  return fmt::format("-----BEGIN {}-----\n{}\n-----END {}-----\n", type,
                     encoding::Base64StdEncode(der), type);
}

// True when a const T can be written to a std::ostream; used below to prove that a type cannot.
template <typename T>
concept Streamable = requires(std::ostream& o, const T& v) {
  o << v;
};
// Adding a formatter or a stream operator for PrivateKey stops the build here, before a key could
// reach a log.
static_assert(!fmt::is_formattable<PrivateKey>::value);
static_assert(!Streamable<PrivateKey>);

// Gives a key that is neither ECDSA nor RSA. Adopt takes over the only reference, so nothing is
// freed here.
PrivateKey Ed25519Key() {
  return PrivateKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

TEST(Keys, GenerateP256) {
  auto key = GeneratePrivateKey().value();
  EXPECT_EQ(key.Kind(), KeyKind::kECDSA);
  EXPECT_EQ(key.KindName(), "ECDSA");
  auto pub = PublicKeyFromPrivate(key).value();
  EXPECT_EQ(pub.Kind(), KeyKind::kECDSA);
  auto pkix = pub.MarshalPKIX().value();
  auto back = PublicKey::ParsePKIX(pkix).value();
  EXPECT_TRUE(back.Equal(pub));
  // A second, independent key must compare unequal; otherwise an Equal that is constantly true
  // would pass.
  EXPECT_FALSE(back.Equal(PublicKeyFromPrivate(GeneratePrivateKey().value()).value()));
  char name[64];
  size_t len = 0;
  // OpenSSL's own name for P-256 is prime256v1.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", name, sizeof name, &len), 1);
  EXPECT_STREQ(name, "prime256v1");
}

TEST(Keys, PrivateEncodings) {
  auto key = GeneratePrivateKey().value();
  auto pub = PublicKeyFromPrivate(key).value();
  // Both encodings go through the same ParseDER, which gets no hint of the format. Private keys
  // have no Equal, so their public halves are compared.
  for (auto der : {key.MarshalPKCS8().value(), key.MarshalEC().value()}) {
    auto back = PrivateKey::ParseDER(der).value();
    EXPECT_TRUE(PublicKeyFromPrivate(back).value().Equal(pub));
  }
  EXPECT_FALSE(PrivateKey::ParseDER(B("junk")));
}

TEST(Signatures, ECDSARoundTrip) {
  auto key = GeneratePrivateKey().value();
  auto pub = PublicKeyFromPrivate(key).value();
  auto sig = HashAndSign(key, B("some data")).value();
  EXPECT_TRUE(HashAndVerifySignature(pub, B("some data"), sig));
  auto st = HashAndVerifySignature(pub, B("some dbta"), sig);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(ErrVerifySignature));
  EXPECT_EQ(st.error().Text(), "signature verification error: signature is not valid");

  // The signature is a DER SEQUENCE of two INTEGERs.
  auto parsed = UnmarshalECDSASignature(sig).value();
  // Decoding and encoding again must give identical bytes, since DER allows just one encoding of a
  // value.
  EXPECT_EQ(MarshalECDSASignature(parsed).value(), sig);

  // Signing a ready-made digest must be equivalent to HashAndSign: the signature checks both
  // against the digest and against the message "x" it came from.
  auto digest = SHA256Hash(B("x"));
  auto raw = SignWithoutHashing(key, digest).value();
  EXPECT_TRUE(VerifySignatureWithoutHashing(pub, digest, raw));
  EXPECT_TRUE(HashAndVerifySignature(pub, B("x"), raw));
}

TEST(Signatures, ECDSATrailingBytesAccepted) {
  auto key = GeneratePrivateKey().value();
  auto pub = PublicKeyFromPrivate(key).value();
  auto sig = HashAndSign(key, B("data")).value();
  sig.push_back(std::byte{0});
  sig.push_back(std::byte{0x42});
  EXPECT_TRUE(HashAndVerifySignature(pub, B("data"), sig));

  // An element after S inside the sequence is ignored as well.
  auto inner = HashAndSign(key, B("data")).value();
  // Byte 1 is the sequence length in its one-byte form, which ends at 0x7F. Two bytes are added
  // below, so the old length may be at most 0x7D.
  ASSERT_LT(std::to_integer<int>(inner[1]), 0x7E);
  inner[1] = std::byte(std::to_integer<int>(inner[1]) + 2);
  // 05 00 is a complete ASN.1 NULL element, now counted inside the sequence after S.
  inner.push_back(std::byte{0x05});
  inner.push_back(std::byte{0x00});
  EXPECT_TRUE(HashAndVerifySignature(pub, B("data"), inner));
}

TEST(Signatures, ECDSAMalformed) {
  auto pub = PublicKeyFromPrivate(GeneratePrivateKey().value()).value();
  struct Case {
    const char* name;
    std::string hex;
    // True when decoding itself must fail. For example, 300602010102 announces 6 content bytes but
    // holds 4, and 0202 0001 pads the integer 1 with a needless zero byte. Zero and negative
    // integers decode well and are refused later, by the signature check.
    bool unmarshal_error;
  } cases[] = {
      {"empty", "", true},
      {"not a sequence", "020101", true},
      {"one integer", "3003020101", true},
      {"truncated", "300602010102", true},
      {"non-minimal integer", "30080202000102020101", true},
      {"zero values", "3006020100020100", false},
      {"negative", "30060201ff020101", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = HashAndVerifySignature(pub, B("d"), encoding::HexDecode(c.hex).value());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(ErrVerifySignature));
    if (c.unmarshal_error) {
      // rfind with position 0 tests for a prefix, so the detailed reason after "asn1: " may vary.
      EXPECT_EQ(st.error().Message().rfind("unable to unmarshal ecdsa signature: asn1: ", 0), 0u)
          << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Message(), "signature is not valid");
    }
  }
}

TEST(Signatures, RSAPSS) {
  auto key = GeneratePrivateRSAKey().value();
  EXPECT_EQ(key.Kind(), KeyKind::kRSA);
  auto pub = PublicKeyFromPrivate(key).value();
  auto sig = HashAndSign(key, B("data")).value();
  // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(HashAndVerifySignature(pub, B("data"), sig));
  auto st = HashAndVerifySignature(pub, B("Data"), sig);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "signature verification error: signature is not valid");
  sig[0] ^= std::byte{1};
  EXPECT_FALSE(HashAndVerifySignature(pub, B("data"), sig));
}

// A key keeps its signing contexts for the next signatures: signatures made
// again and again, from several threads at once and through copies of the
// key, all verify, for ECDSA and for RSA-PSS.
TEST(Signatures, RepeatedAndConcurrentSignaturesVerify) {
  for (auto key : {GeneratePrivateKey().value(), GeneratePrivateRSAKey().value()}) {
    auto pub = PublicKeyFromPrivate(key).value();
    std::vector<std::jthread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++) {
      // Each thread signs through its own copy of the key, which shares the signing contexts with
      // the others. t is captured by value because the loop goes on changing it.
      threads.emplace_back([&, copy = key, t] {
        for (int i = 0; i < 20; i++) {
          std::string msg = "message " + std::to_string(t) + "/" + std::to_string(i);
          auto sig = HashAndSign(copy, B(msg));
          if (!sig || !HashAndVerifySignature(pub, B(msg), *sig)) bad++;
        }
      });
    }
    // Clearing joins the threads. That must happen before bad is read, and before bad is
    // destroyed, since it is declared after the vector and so goes first.
    threads.clear();
    EXPECT_EQ(bad.load(), 0) << key.KindName();
  }
}

// Digests of different inputs on one thread do not leak into each other.
TEST(Hashes, OneShotDigestsAreIndependent) {
  EXPECT_EQ(encoding::HexEncode(SHA256Hash(B("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encoding::HexEncode(SHA256Hash(B(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "abc" is hashed again after another input, so state left over from an earlier digest would
  // show up here.
  EXPECT_EQ(encoding::HexEncode(SHA256Hash(B("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Signatures, UnsupportedKey) {
  auto key = Ed25519Key();
  ASSERT_TRUE(key);
  auto sig = HashAndSign(key, B("data"));
  ASSERT_FALSE(sig);
  // The signing class wraps the unsupported-key class, and Has finds the inner one as well.
  EXPECT_EQ(sig.error().Text(), "unable to generate signature: unsupported key type: ED25519");
  EXPECT_TRUE(sig.error().Has(ErrUnsupportedKey));
  auto pub = PublicKeyFromPrivate(key);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Text(), "unsupported key type: ED25519");

  // PublicKeyFromPrivate refuses this key, so its public half is taken through OpenSSL's own
  // encoding. ParsePKIX accepts the kind; using it is what fails.
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key.get(), &out);
  auto edpub =
      PublicKey::ParsePKIX(ConstBytes(reinterpret_cast<std::byte*>(out), size_t(n))).value();
  OPENSSL_free(out);
  // The key kind is rejected whatever the signature bytes are, and the error carries no
  // verification class.
  auto st = HashAndVerifySignature(edpub, B("data"), B("sig"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unsupported key type: ED25519");
}

TEST(Hashes, Incremental) {
  auto h = NewHash();
  ASSERT_TRUE(h->Write(B("hello ")));
  // Sum in the middle of the stream must not finish the state, or the next Write would not
  // continue the same message.
  auto partial = h->Sum();
  EXPECT_EQ(partial, SHA256Hash(B("hello ")));
  ASSERT_TRUE(h->Write(B("world")));
  EXPECT_EQ(h->Sum(), SHA256Hash(B("hello world")));
  EXPECT_EQ(encoding::HexEncode(SHA256Hash(B("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h->Reset();
  EXPECT_EQ(h->Sum(), SHA256Hash({}));
}

TEST(Certificates, FromPEM) {
  auto key = GeneratePrivateKey().value();
  Bytes a = MakeCertDER(key, 1), b = MakeCertDER(key, 2);
  // Plain text and a private key block surround the certificates, so both have to be skipped
  // without disturbing the order.
  std::string pem = "leading text\n" + PEMBlock("EC PRIVATE KEY", key.MarshalEC().value()) +
                    PEMBlock("CERTIFICATE", a) + "between\n" + PEMBlock("CERTIFICATE", b) +
                    "trailing";
  auto certs = CertsFromPEM(B(pem)).value();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].raw, a);
  EXPECT_EQ(certs[1].raw, b);
  // The serial is a bare magnitude: 2 is one byte, with no leading zero.
  EXPECT_EQ(certs[1].serial_number, Bytes{std::byte{2}});
  EXPECT_EQ(certs[0].subject_organization, std::vector<std::string>{"Test"});
  EXPECT_TRUE(certs[0].public_key.Equal(PublicKeyFromPrivate(key).value()));

  auto none = CertsFromPEM(B(PEMBlock("EC PRIVATE KEY", key.MarshalEC().value())));
  // Input without a certificate block is a success with an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(CertsFromPEM({}).value().empty());
}

TEST(Certificates, RawPartsAreSlicedFromTheDER) {
  auto key = GeneratePrivateKey().value();
  Bytes der = MakeCertDER(key, 7);
  auto c = CertFromDER(der).value();
  // The signature over the to-be-signed bytes checks with the key.
  EXPECT_TRUE(HashAndVerifySignature(c.public_key, c.raw_tbs, c.signature));
  EXPECT_GT(c.raw_tbs.size(), 100u);
  // raw_tbs must occur in the input as one unbroken run, because the signature holds for those
  // exact bytes.
  EXPECT_TRUE(std::search(der.begin(), der.end(), c.raw_tbs.begin(), c.raw_tbs.end()) != der.end());
}

TEST(Certificates, FromDERErrors) {
  auto key = GeneratePrivateKey().value();
  Bytes good = MakeCertDER(key, 1);
  Bytes bad = good;
  bad[bad.size() / 2] ^= std::byte{0xFF};
  // Cutting ten bytes leaves the outer length larger than the data, so this entry cannot parse
  // whatever the changed byte did.
  bad.resize(bad.size() - 10);
  // The index in the error counts from zero, so the middle entry is 1.
  auto r = CertsFromDER({good, bad, good});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(ErrParse));
  EXPECT_EQ(r.error().Text(), "unable to parse: unable to parse certificate at index 1");

  Bytes trailing = good;
  trailing.push_back(std::byte{0});
  EXPECT_FALSE(CertFromDER(trailing));
  EXPECT_FALSE(CertFromDER({}));
  EXPECT_TRUE(CertsFromDER({}).value().empty());

  EncodedChain chain;
  chain.AddCert(good);
  // The same certificate added twice stays in the chain twice.
  chain.AddCert(good);
  EXPECT_EQ(chain.Parse().value().size(), 2u);
}

TEST(Certificates, DamagedInputNeverCrashes) {
  auto key = GeneratePrivateKey().value();
  Bytes good = MakeCertDER(key, 99);
  auto pub = PublicKeyFromPrivate(key).value();
  Bytes sig = HashAndSign(key, B("x")).value();
  // The fixed seed repeats the sequence of random numbers; the key, and so the bytes being
  // damaged, still differ between runs.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    Bytes b = good;
    int flips = 1 + int(rng() % 3);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = std::byte(rng() & 0xFF);
    // The new size lies between 0 and size - 1, so the input gets shorter and may become empty.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    auto c = CertFromDER(b);
    // Parsing may still succeed, as a replaced byte can equal the old one or sit where the
    // structure is unaffected.
    if (c) {
      EXPECT_FALSE(c->raw_tbs.empty());
    }
    Bytes s = sig;
    s[rng() % s.size()] = std::byte(rng() & 0xFF);
    if (rng() % 3 == 0) s.resize(rng() % s.size());
    (void)HashAndVerifySignature(pub, B("x"), s);
  }
}

}  // namespace
}  // namespace nyrda::pkcrypto
