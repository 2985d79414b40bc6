/*
 * Runs the module's handlers against certificate chains generated for each test, with an in-memory
 * store in place of a real one. MakeChain supplies the keys and certificates, Registry builds the
 * handlers in a fixed order, and RunFor picks those for one extension and stops at the first
 * error. FakeDB sits behind the revocation handlers and counts its calls, so a test can tell
 * whether the update ran. Several tests address handlers by index and so depend on the order set
 * in Registry.
 */
#include "pkg/peertls/extensions/extensions.h"

#include <mutex>

#include <gtest/gtest.h>

#include "pkg/peertls/peertls.h"

namespace nyrda::extensions {
namespace {

using pkcrypto::PrivateKey;

PrivateKey NewKey() { return pkcrypto::GeneratePrivateKey().value(); }
pkcrypto::PublicKey Pub(const PrivateKey& k) { return pkcrypto::PublicKeyFromPrivate(k).value(); }

struct Chain {
  PrivateKey caKey, leafKey;
  Certificate ca, leaf;
  // Handlers expect one chain with the leaf first, so the CA sits at index 1.
  std::vector<std::vector<Certificate>> Chains() const { return {{leaf, ca}}; }
};

// Keys are fresh on each call, so two chains share neither a CA nor a leaf key, and a revocation
// made for one does not match the other.
Chain MakeChain() {
  Chain c;
  c.caKey = NewKey();
  c.leafKey = NewKey();
  c.ca = peertls::CreateSelfSignedCertificate(c.caKey, peertls::CATemplate().value()).value();
  c.leaf =
      peertls::CreateCertificate(Pub(c.leafKey), c.caKey, peertls::LeafTemplate().value(), c.ca)
          .value();
  return c;
}

// An in-memory store that records its calls.
class FakeDB : public RevocationDB {
 public:
  Status Close() override { return Ok(); }
  // Ignores the chain it is given: the last record put is returned for every chain.
  Result<std::optional<Revocation>> Get(const std::vector<Certificate>&) override {
    std::lock_guard l(mu);
    ++gets;
    if (fail) return std::unexpected(nyrda::Error("store down"));
    return stored;
  }
  Result<std::vector<Revocation>> List() override { return std::vector<Revocation>{}; }
  Status Put(const std::vector<Certificate>&, const Extension& ext) override {
    std::lock_guard l(mu);
    // Counted before decoding, so a value that fails to decode raises the count but leaves the
    // stored record as it was.
    ++puts;
    Revocation r;
    NY_RETURN_IF_ERROR(r.Unmarshal(ext.value));
    stored = r;
    return Ok();
  }
  std::mutex mu;
  std::optional<Revocation> stored;
  bool fail = false;
  int gets = 0, puts = 0;
};

// Runs the handlers registered for the extension's OID in order, stopping at
// the first failure, as the TLS options do.
Status RunFor(const HandlerFuncMap& handlers, const Extension& ext,
              const std::vector<std::vector<Certificate>>& chains) {
  for (const auto& h : handlers) {
    // The loop goes on after a match because several handlers may share one OID, as the revocation
    // check and update do.
    if (h.ID != ext.id) continue;
    NY_RETURN_IF_ERROR(h.Func(ext, chains));
  }
  return Ok();
}

HandlerFactories Registry() {
  HandlerFactories f;
  // The check must come before the update for the same OID; otherwise RunFor would store the new
  // record before the old one had been consulted.
  f.Register({CAWhitelistSignedLeafHandler(), RevocationCheckHandler(), RevocationUpdateHandler()});
  return f;
}

TEST(Extensions, Sentinels) {
  EXPECT_EQ(ErrVerifyCASignedLeaf().Text(),
            "extension error: leaf not signed by any CA in the whitelist");
  EXPECT_EQ(ErrUniqueExtensions().Text(), "extension error: extensions are not unique");
  EXPECT_EQ(ErrRevokedCert().Text(),
            "revocation processing error: a certificate in the chain is revoked");
  EXPECT_EQ(ErrRevocationTimestamp().Text(),
            "extension error: revocation timestamp is older than last known revocation");
  EXPECT_TRUE(ErrRevokedCert().Has(ErrRevocation));
  EXPECT_TRUE(ErrRevokedCert().Is(ErrRevokedCert()));
  EXPECT_FALSE(ErrRevokedCert().Is(ErrUniqueExtensions()));
}

TEST(Extensions, WithOptionsKeepsOrder) {
  auto map = Registry().WithOptions(Options{});
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].ID, "2.999.1.1");
  EXPECT_EQ(map[1].ID, "2.999.1.2");
  EXPECT_EQ(map[2].ID, "2.999.1.2");
  int calls = 0;
  HandlerFactories f;
  f.Register(NewHandlerFactory("1.2.3", [&calls](const Options& o) -> HandlerFunc {
    ++calls;
    // The version is copied into the handler, so it does not refer to the options after the
    // factory returns.
    return [v = o.PeerIDVersions](const Extension&,
                                  const std::vector<std::vector<Certificate>>&) -> Status {
      if (v == "bad") return std::unexpected(Error.New("bad"));
      return Ok();
    };
  }));
  Options o;
  o.PeerIDVersions = "bad";
  auto m = f.WithOptions(o);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.List()[0].ID(), "1.2.3");
  EXPECT_FALSE(m[0].Func(Extension{}, {}));
}

TEST(Extensions, AddExtraExtension) {
  Certificate cert;
  EXPECT_TRUE(AddExtraExtension(cert, {}));
  // The two entries clash with each other, not with the certificate, and neither may be added.
  auto st = AddExtraExtension(cert, {{"2.999.9", false, {}}, {"2.999.9", false, {}}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUniqueExtensions()));
  EXPECT_EQ(st.error().Text(), "extension error: extensions are not unique");
  EXPECT_TRUE(cert.extra_extensions.empty());

  Bytes value{std::byte{1}};
  // Passed as critical, yet stored as non-critical.
  ASSERT_TRUE(AddExtraExtension(cert, {{"2.999.9", true, value}}));
  ASSERT_EQ(cert.extra_extensions.size(), 1u);
  EXPECT_FALSE(cert.extra_extensions[0].critical);
  EXPECT_EQ(cert.extra_extensions[0].value, value);
  EXPECT_FALSE(AddExtraExtension(cert, {{"2.999.9", false, {}}}));
  // Parsed extensions are not part of the test.
  cert.extensions.push_back({"2.999.8", false, {}});
  EXPECT_TRUE(AddExtraExtension(cert, {{"2.999.8", false, {}}}));
}

TEST(Extensions, SignedLeaf) {
  Chain c = MakeChain();
  Extension ext{std::string(SignedCertExtID), false, {}};

  auto none = CAWhitelistSignedLeafHandler().NewHandlerFunc(Options{});
  auto st = none(ext, c.Chains());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "extension error: no whitelist provided");

  auto whiteKey = NewKey();
  auto white =
      peertls::CreateSelfSignedCertificate(whiteKey, peertls::CATemplate().value()).value();
  Options opts;
  opts.PeerCAWhitelist = std::vector<Certificate>{c.ca, white};
  auto h = CAWhitelistSignedLeafHandler().NewHandlerFunc(opts);
  // The second whitelist entry did not issue the leaf; its signature over the leaf's to-be-signed
  // bytes is enough, even though it is not in the chain.
  ext.value = pkcrypto::HashAndSign(whiteKey, c.leaf.raw_tbs).value();
  EXPECT_TRUE(h(ext, c.Chains()));
  ext.value = pkcrypto::HashAndSign(NewKey(), c.leaf.raw_tbs).value();
  st = h(ext, c.Chains());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrVerifyCASignedLeaf()));
  EXPECT_FALSE(h(ext, {}));
}

TEST(Extensions, RevocationHandlers) {
  Chain c = MakeChain();
  auto db = std::make_shared<FakeDB>();
  Options opts;
  opts.RevDB = db;
  auto handlers = Registry().WithOptions(opts);

  // A chain of one certificate has no CA.
  auto ext = NewRevocationExt(c.caKey, c.leaf).value();
  auto st = RunFor(handlers, ext, {{c.leaf}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "revocation processing error: invalid certificate chain");

  // Nothing stored: the check passes and the update stores the record.
  Chain other = MakeChain();
  auto unrelated = NewRevocationExt(other.caKey, other.leaf).value();
  // The fake store checks no signer, so a record from another CA can be stored for this chain.
  ASSERT_TRUE(RunFor(handlers, unrelated, c.Chains()));
  EXPECT_EQ(db->puts, 1);

  // A stored revocation of the presenting leaf's key refuses the chain, and
  // the update does not run after the failed check.
  ASSERT_TRUE(db->Put(c.Chains()[0], ext));
  // The direct Put above raised the counter; after the reset, zero means the update handler was
  // not reached.
  db->puts = 0;
  st = RunFor(handlers, unrelated, c.Chains());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRevokedCert()));
  EXPECT_EQ(st.error().Text(),
            "revocation processing error: a certificate in the chain is revoked");
  EXPECT_EQ(db->puts, 0);

  // A revoked CA key refuses the chain too.
  ASSERT_TRUE(db->Put(c.Chains()[0], NewRevocationExt(c.caKey, c.ca).value()));
  EXPECT_FALSE(handlers[1].Func(unrelated, c.Chains()));

  // A store that cannot answer makes the check fail instead of letting the chain through.
  db->fail = true;
  st = handlers[1].Func(unrelated, c.Chains());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "extension error: store down");
}

TEST(Extensions, RevocationWithoutStore) {
  Chain c = MakeChain();
  auto handlers = Registry().WithOptions(Options{});
  auto ext = NewRevocationExt(c.caKey, c.leaf).value();
  // Index 1 is the check and index 2 the update: both must report the missing store as a database
  // error.
  for (size_t i : {1u, 2u}) {
    auto st = handlers[i].Func(ext, c.Chains());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(ErrRevocationDB));
  }
}

}  // namespace
}  // namespace nyrda::extensions
