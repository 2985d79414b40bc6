/*
 * Exercises certificate creation and peer verification with freshly generated keys, so
 * expectations rest on structure, extension bytes and error texts rather than on stored
 * certificates. Most chain tests start from MakeChain, then swap in a certificate signed by the
 * wrong key to make one particular link fail. Extension tests read the parsed result by index,
 * which pins the order of writing as well as the content.
 */
#include "pkg/peertls/peertls.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/encoding/encoding.h"

namespace nyrda::peertls {
namespace {

using pkcrypto::PrivateKey;
using pkcrypto::PublicKey;

// Here and in the other helpers value() throws on an error, so a failed setup ends the test
// instead of going on with an empty result.
PrivateKey NewKey() { return pkcrypto::GeneratePrivateKey().value(); }
PublicKey Pub(const PrivateKey& k) { return pkcrypto::PublicKeyFromPrivate(k).value(); }

Bytes H(std::string_view hex) { return encoding::HexDecode(hex).value(); }

// Moves on by one byte after a match, so overlapping occurrences count too: "aa" is found twice in
// "aaa".
size_t Count(const Bytes& hay, const Bytes& needle) {
  size_t n = 0;
  for (auto it = hay.begin();; ++it) {
    it = std::search(it, hay.end(), needle.begin(), needle.end());
    if (it == hay.end()) return n;
    ++n;
  }
}

// Keeps the private keys beside the certificates so that a test can sign further certificates for
// the same identities.
struct Chain {
  PrivateKey rootKey, caKey, leafKey;
  Certificate root, ca, leaf;
  // Order matters: the leaf must be at LeafIndex and the CA at CAIndex.
  std::vector<Bytes> Raw() const { return {leaf.raw, ca.raw, root.raw}; }
};

// Built from the root down, because each step needs the parsed issuer and its key. Every call
// makes new keys, while the subject is the same for all certificates.
Chain MakeChain() {
  Chain c;
  c.rootKey = NewKey();
  c.caKey = NewKey();
  c.leafKey = NewKey();
  c.root = CreateSelfSignedCertificate(c.rootKey, CATemplate().value()).value();
  c.ca = CreateCertificate(Pub(c.caKey), c.rootKey, CATemplate().value(), c.root).value();
  c.leaf = CreateCertificate(Pub(c.leafKey), c.caKey, LeafTemplate().value(), c.ca).value();
  return c;
}

TEST(Templates, CA) {
  auto key = NewKey();
  auto cert = CreateSelfSignedCertificate(key, CATemplate().value()).value();
  // Both validity dates as GeneralizedTime 00010101000000Z.
  Bytes zeroTime = H("180f");
  auto text = encoding::AsBytes("00010101000000Z");
  zeroTime.insert(zeroTime.end(), text.begin(), text.end());
  // One match for notBefore and one for notAfter.
  EXPECT_EQ(Count(cert.raw_tbs, zeroTime), 2u);
  EXPECT_EQ(cert.subject_organization, std::vector<std::string>{"Nyrda"});
  EXPECT_EQ(cert.key_usage, pkcrypto::KeyUsageCertSign);
  EXPECT_TRUE(cert.basic_constraints_valid);
  EXPECT_TRUE(cert.is_ca);
  EXPECT_EQ(cert.ext_key_usage,
            std::vector<pkcrypto::ExtKeyUsage>{pkcrypto::ExtKeyUsage::kServerAuth});
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(cert.extensions.size(), 3u);
  EXPECT_EQ(cert.extensions[0].id, "2.5.29.15");
  EXPECT_TRUE(cert.extensions[0].critical);
  // BIT STRING of two bytes: 2 unused bits, then 0x04, which is certificate signing (bit 5)
  // counted from the top.
  EXPECT_EQ(cert.extensions[0].value, H("03020204"));
  EXPECT_EQ(cert.extensions[1].id, "2.5.29.37");
  EXPECT_FALSE(cert.extensions[1].critical);
  EXPECT_EQ(cert.extensions[2].id, "2.5.29.19");
  EXPECT_TRUE(cert.extensions[2].critical);
  EXPECT_EQ(cert.extensions[2].value, H("30030101ff"));
  EXPECT_TRUE(cert.public_key.Equal(Pub(key)));
  EXPECT_TRUE(verifyCertSignature(cert, cert));
}

TEST(Templates, Leaf) {
  auto key = NewKey();
  auto cert = CreateSelfSignedCertificate(key, LeafTemplate().value()).value();
  EXPECT_EQ(cert.key_usage, pkcrypto::KeyUsageDigitalSignature | pkcrypto::KeyUsageKeyEncipherment);
  EXPECT_TRUE(cert.basic_constraints_valid);
  EXPECT_FALSE(cert.is_ca);
  EXPECT_EQ(cert.ext_key_usage.size(), 2u);
  ASSERT_EQ(cert.extensions.size(), 3u);
  // Bits 0 and 2 give binary 10100000, or a0, with five trailing zero bits left unused.
  EXPECT_EQ(cert.extensions[0].value, H("030205a0"));
  // CA false is the default value, so the sequence stays empty.
  EXPECT_EQ(cert.extensions[2].value, H("3000"));
}

TEST(Templates, SerialNumbers) {
  auto a = CATemplate().value(), b = CATemplate().value();
  EXPECT_NE(a.serial_number, b.serial_number);
  // Not an equality, because leading zero bytes are stripped and a serial can be shorter than 16
  // bytes.
  EXPECT_LE(a.serial_number.size(), 16u);
  auto cert = CreateSelfSignedCertificate(NewKey(), a).value();
  // Holds only because the template already stores the stripped form that parsing gives back.
  EXPECT_EQ(cert.serial_number, a.serial_number);
}

TEST(Certificates, ResignKeepsExtensionsWithoutDuplicates) {
  auto key = NewKey();
  auto tmpl = CATemplate().value();
  tmpl.extra_extensions.push_back({"2.999.2.1", false, {std::byte{0}}});
  auto ca = CreateSelfSignedCertificate(key, tmpl).value();
  // Three generated extensions and then the extra one, which is why it sits at index 3.
  ASSERT_EQ(ca.extensions.size(), 4u);
  EXPECT_EQ(ca.extensions[3].id, "2.999.2.1");

  // Re-sign the parsed certificate with one more extension and a newer value
  // of the version extension.
  Certificate again = ca;
  again.extra_extensions = {{"2.999.1.2", false, {std::byte{9}}},
                            {"2.999.2.1", false, {std::byte{5}}}};
  // Reference copy to show that signing doesn't merge the collected extensions back into the
  // template.
  Certificate before = again;
  auto resigned = CreateSelfSignedCertificate(key, again).value();
  // The template is left as it was.
  EXPECT_EQ(again.extra_extensions.size(), before.extra_extensions.size());
  EXPECT_EQ(again.extensions.size(), before.extensions.size());

  std::set<std::string> ids;
  // insert reports false for an OID already in the set, so a duplicate fails here and is named in
  // the message.
  for (const auto& e : resigned.extensions) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
  ASSERT_EQ(resigned.extensions.size(), 5u);
  EXPECT_EQ(resigned.extensions[0].id, "2.999.1.2");
  EXPECT_EQ(resigned.extensions[1].id, "2.999.2.1");
  EXPECT_EQ(resigned.extensions[1].value, Bytes{std::byte{5}});
  // The standard extensions now follow the extras, unlike in the first signing, because they are
  // copied from the parsed template instead of being generated.
  EXPECT_EQ(resigned.extensions[2].id, "2.5.29.15");
  EXPECT_TRUE(resigned.extensions[2].critical);
  EXPECT_TRUE(resigned.is_ca);
  EXPECT_EQ(resigned.subject_organization, std::vector<std::string>{"Nyrda"});
}

TEST(Certificates, ExtraExtensionReplacesStandardOne) {
  auto tmpl = LeafTemplate().value();
  // 0x80 with 7 unused bits is digital signature alone, whereas the template's key_usage field
  // also has key encipherment. The difference shows which source was written.
  tmpl.extra_extensions.push_back({"2.5.29.15", true, H("03020780")});
  auto cert = CreateSelfSignedCertificate(NewKey(), tmpl).value();
  ASSERT_EQ(cert.extensions.size(), 3u);
  // With no key usage generated, the other two move up and the supplied one comes last.
  EXPECT_EQ(cert.extensions[0].id, "2.5.29.37");
  EXPECT_EQ(cert.extensions[1].id, "2.5.29.19");
  EXPECT_EQ(cert.extensions[2].id, "2.5.29.15");
  EXPECT_EQ(cert.key_usage, pkcrypto::KeyUsageDigitalSignature);
}

TEST(Certificates, UnsupportedSigner) {
  auto ed = PrivateKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto tmpl = CATemplate().value();
  auto r = CreateCertificate(Pub(NewKey()), ed, tmpl, tmpl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can't sign certificate with signer key of type ED25519");
  // No class, because the error is returned plain and not wrapped in one of the ErrorClass values.
  EXPECT_EQ(r.error().Class(), nullptr);
}

TEST(Certificates, RSASigner) {
  auto rsa = pkcrypto::GeneratePrivateRSAKey().value();
  auto root = CreateSelfSignedCertificate(rsa, CATemplate().value()).value();
  auto leafKey = NewKey();
  auto leaf = CreateCertificate(Pub(leafKey), rsa, LeafTemplate().value(), root).value();
  // The leaf must carry the key it was issued for, not the RSA key that signed it.
  EXPECT_TRUE(leaf.public_key.Equal(Pub(leafKey)));
}

TEST(Chains, Signatures) {
  Chain c = MakeChain();
  EXPECT_TRUE(verifyChainSignatures({c.leaf, c.ca, c.root}));
  EXPECT_TRUE(verifyChainSignatures({}));
  // A lone certificate is its own parent, so it passes if it is self-signed.
  EXPECT_TRUE(verifyChainSignatures({c.root}));

  // A root that is not self-signed.
  auto other = NewKey();
  // Carries the real root's public key but another key's signature. The CA still verifies against
  // it, so only the last step, the root against itself, can fail.
  auto badRoot = CreateCertificate(Pub(c.rootKey), other, CATemplate().value(), c.root).value();
  auto st = verifyChainSignatures({c.leaf, c.ca, badRoot});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(ErrVerifyCertificateChain));

  // A leaf signed by another CA key fails at position 0.
  auto strayLeaf = CreateCertificate(Pub(c.leafKey), other, LeafTemplate().value(), c.ca).value();
  EXPECT_FALSE(verifyCertSignature(c.ca, strayLeaf));
  st = verifyChainSignatures({strayLeaf, c.ca, c.root});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "certificate chain signature verification failed: signature verification error: "
            "signature is not valid");
}

TEST(Chains, PeerCallback) {
  Chain c = MakeChain();
  // The null entry must be skipped; calling an empty std::function would throw.
  auto verify = VerifyPeerFunc({VerifyPeerCertChains, nullptr});
  EXPECT_TRUE(verify(c.Raw()));

  auto stray = CreateCertificate(Pub(c.leafKey), NewKey(), LeafTemplate().value(), c.ca).value();
  auto r = verify({stray.raw, c.ca.raw, c.root.raw});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Temporary());
  EXPECT_EQ(r.error().Error(),
            "tls peer certificate verification error: certificate chain signature verification "
            "failed: signature verification error: signature is not valid");

  Bytes garbage = c.leaf.raw;
  // Cutting the DER to 20 bytes leaves the outer length pointing past the end, so parsing fails.
  garbage.resize(20);
  r = verify({c.ca.raw, garbage});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Err().Has(ErrVerifyPeerCert));
  // The parser's own class stays detectable beneath the outer ErrVerifyPeerCert.
  EXPECT_TRUE(r.error().Err().Has(pkcrypto::ErrParse));
  EXPECT_FALSE(r.error().Temporary());
}

TEST(Chains, Whitelist) {
  Chain c = MakeChain();
  // No list gives an empty std::function, which converts to false.
  EXPECT_FALSE(VerifyCAWhitelist(std::nullopt));

  // An empty list, in contrast, gives a real check that no chain can pass.
  auto empty =
      VerifyPeerFunc({VerifyPeerCertChains, VerifyCAWhitelist(std::vector<Certificate>{})});
  auto r = empty(c.Raw());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Error(),
      "tls peer certificate verification error: not signed by any CA in the whitelist: CA cert");

  Chain other = MakeChain();
  // The matching root is second, so the search has to continue past other.root.
  auto listed = VerifyPeerFunc(
      {VerifyPeerCertChains, VerifyCAWhitelist(std::vector<Certificate>{other.root, c.root})});
  EXPECT_TRUE(listed(c.Raw()));
  // Both roots have the same organisation, so the rejection comes from the key.
  EXPECT_FALSE(VerifyPeerFunc({VerifyCAWhitelist(std::vector<Certificate>{other.root})})(c.Raw()));

  // One self-signed certificate passes the chain check and has no CA.
  EXPECT_TRUE(VerifyPeerFunc({VerifyPeerCertChains})({c.root.raw}));
  // The chain check passes first, then the whitelist finds no entry at CAIndex, although this very
  // root is listed.
  r = listed({c.root.raw});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Err().Has(ErrVerifyCAWhitelist));
  // Message() gives the text without the outermost class prefix that Error() shows above.
  EXPECT_EQ(r.error().Err().Message(), "not signed by any CA in the whitelist: CA cert");
}

TEST(Keys, DoubleSHA256) {
  auto pub = Pub(NewKey());
  auto pkix = pub.MarshalPKIX().value();
  EXPECT_EQ(DoubleSHA256PublicKey(pub).value(), pkcrypto::SHA256Hash(pkcrypto::SHA256Hash(pkix)));
  // A default-constructed key has no PKIX encoding, and that error is passed on instead of a hash
  // of nothing.
  EXPECT_FALSE(DoubleSHA256PublicKey(PublicKey{}));
}

TEST(TLS, Cert) {
  Chain c = MakeChain();
  auto t = TLSCert(c.Raw(), nullptr, c.leafKey).value();
  EXPECT_EQ(t.Certificate, c.Raw());
  ASSERT_TRUE(t.Leaf);
  EXPECT_EQ(t.Leaf->raw, c.leaf.raw);
  // The CA stands in as leaf to show that a given leaf wins over the chain's first entry.
  auto t2 = TLSCert(c.Raw(), &c.ca, c.leafKey).value();
  EXPECT_EQ(t2.Leaf->raw, c.ca.raw);
  // 3000 is an empty SEQUENCE: well-formed DER, but no certificate.
  EXPECT_FALSE(TLSCert({H("3000")}, nullptr, c.leafKey));
}

}  // namespace
}  // namespace nyrda::peertls
