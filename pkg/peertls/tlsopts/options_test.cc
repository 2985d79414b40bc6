#include "pkg/peertls/tlsopts/options.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "pkg/peertls/tlsopts/credentials.h"
#include "testing/support/status_matchers.h"
#include "testing/support/temp_dir.h"

namespace nyrda::tlsopts {
namespace {

namespace fs = std::filesystem;

Config NoRevocation() {
  Config c;
  c.Extensions.Revocation = false;
  c.PeerIDVersions = "0";
  return c;
}

identity::FullIdentity NewIdent(const identity::NewCAOptions& o = {}) {
  auto id = identity::NewFullIdentity(Context::Background(), o);
  EXPECT_OK(id);
  return *id;
}

using testsupport::TempDir;

// Writes text to the file name in dir; its path.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
  auto p = dir.Join(name);
  std::ofstream(p) << text;
  return p;
}

TEST(Config, Defaults) {
  Config c;
  EXPECT_EQ(c.RevocationDBURL, "bolt://$CONFDIR/revocations.db");
  EXPECT_EQ(c.PeerCAWhitelistPath, "");
  EXPECT_FALSE(c.UsePeerCAWhitelist);
  EXPECT_EQ(c.PeerIDVersions, "latest");
  EXPECT_TRUE(c.Extensions.Revocation);
  EXPECT_FALSE(c.Extensions.WhitelistSignedLeaf);
}

TEST(NewOptions, NoWhitelistByDefault) {
  auto id = NewIdent();
  auto o = NewOptions(id, NoRevocation());
  ASSERT_OK(o);
  EXPECT_FALSE((*o)->PeerCAWhitelist);
  EXPECT_EQ((*o)->RevDB, nullptr);
  // The extension check only, on both sides.
  EXPECT_EQ((*o)->VerificationFuncs.Client().size(), 1u);
  EXPECT_EQ((*o)->VerificationFuncs.Server().size(), 1u);
  EXPECT_EQ((*o)->Cert.Certificate, id.RawChain());
  auto ext = (*o)->ExtensionOptions();
  EXPECT_EQ(ext.PeerIDVersions, "0");
  EXPECT_FALSE(ext.PeerCAWhitelist);
}

TEST(NewOptions, BuiltInWhitelist) {
  auto cfg = NoRevocation();
  cfg.UsePeerCAWhitelist = true;
  auto o = NewOptions(NewIdent(), cfg);
  ASSERT_OK(o);
  ASSERT_TRUE((*o)->PeerCAWhitelist);
  EXPECT_EQ((*o)->PeerCAWhitelist->size(), 1u);
  EXPECT_EQ((*o)->VerificationFuncs.Client().size(), 2u);
  EXPECT_EQ((*o)->VerificationFuncs.Server().size(), 1u);
}

TEST(NewOptions, WhitelistFiles) {
  TempDir tmp;
  auto cfg = NoRevocation();
  cfg.UsePeerCAWhitelist = true;
  cfg.PeerCAWhitelistPath = tmp.String() + "/missing.pem";
  auto missing = NewOptions(NewIdent(), cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            fmt::format("tlsopts error: unable to find whitelist file {0}: open {0}: "
                        "no such file or directory",
                        cfg.PeerCAWhitelistPath));

  // A directory is not a whitelist file.
  cfg.PeerCAWhitelistPath = tmp.String();
  auto dir = NewOptions(NewIdent(), cfg);
  ASSERT_FALSE(dir);
  EXPECT_EQ(
      dir.error().Text(),
      fmt::format("tlsopts error: unable to find whitelist file {0}: read {0}: is a directory",
                  tmp.String()));

  // A file without certificates: every peer then fails the whitelist check.
  cfg.PeerCAWhitelistPath = WriteFile(tmp, "empty.pem", "nothing here\n");
  auto empty = NewOptions(NewIdent(), cfg);
  ASSERT_OK(empty);
  ASSERT_TRUE((*empty)->PeerCAWhitelist);
  EXPECT_TRUE((*empty)->PeerCAWhitelist->empty());
  auto peer = NewIdent();
  auto raw = peer.RawChain();
  auto st = (*empty)->VerificationFuncs.Client()[0](raw, {peer.Chain()});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("CA cert"), std::string::npos) << st.error().Text();
}

TEST(NewOptions, RevocationWithoutURL) {
  Config cfg;
  cfg.RevocationDBURL = "";
  auto o = NewOptions(NewIdent(), cfg);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "revocation database error: Could not parse DB URL ");
}

TEST(NewOptions, RevocationStoreOpened) {
  TempDir tmp;
  Config cfg;
  cfg.RevocationDBURL = "bolt://" + tmp.String() + "/revocations.db";
  auto o = NewOptions(NewIdent(), cfg);
  ASSERT_OK(o);
  ASSERT_NE((*o)->RevDB, nullptr);
  EXPECT_TRUE(fs::exists(tmp.String() + "/revocations.db"));
  EXPECT_TRUE((*o)->RevDB->Close());
}

TEST(VerificationFuncs, AddDropsAbsentChecks) {
  VerificationFuncs v;
  peertls::PeerCertVerificationFunc ok = [](const auto&, const auto&) -> Status { return Ok(); };
  v.Add({ok, nullptr});
  v.ClientAdd({nullptr, ok});
  v.ServerAdd({nullptr});
  EXPECT_EQ(v.Client().size(), 2u);
  EXPECT_EQ(v.Server().size(), 1u);
}

TEST(Extensions, MapAndHandlers) {
  pkcrypto::Certificate leaf, ca;
  leaf.extensions = {{"1.1", false, {std::byte{1}}}, {"2.2", false, {std::byte{1}}}};
  ca.extensions = {{"1.1", false, {std::byte{2}}}};
  auto m = NewExtensionsMap({leaf, ca});
  ASSERT_EQ(m.size(), 2u);
  // The CA certificate's copy replaces the leaf's.
  EXPECT_EQ(m["1.1"].value[0], std::byte{2});

  std::vector<std::string> ran;
  static constexpr ErrorClass kBad{"bad extension"};
  extensions::HandlerFuncMap handlers{
      {"1.1",
       [&](const pkcrypto::Extension& e, const auto&) -> Status {
         ran.push_back("a" + std::to_string(std::to_integer<int>(e.value[0])));
         return Ok();
       }},
      {"1.1",
       [&](const pkcrypto::Extension&, const auto&) -> Status {
         ran.push_back("b");
         return Ok();
       }},
      {"3.3",
       [&](const pkcrypto::Extension&, const auto&) -> Status {
         ran.push_back("never");
         return Ok();
       }},
  };
  EXPECT_TRUE(HandleExtensions(m, handlers, {{leaf, ca}}));
  EXPECT_EQ(ran, (std::vector<std::string>{"a2", "b"}));

  handlers.push_back({"2.2", [](const pkcrypto::Extension&, const auto&) -> Status {
                        return std::unexpected(kBad.New("no"));
                      }});
  auto st = HandleExtensions(m, handlers, {{leaf, ca}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tlsopts error: bad extension: no");
}

TEST(Extensions, SignedLeafWithoutWhitelist) {
  auto o = NewOptions(NewIdent(), NoRevocation());
  ASSERT_TRUE(o);
  auto peer = NewIdent();
  // A peer CA carrying the signed-leaf extension.
  peer.CA.extensions.push_back({std::string(extensions::SignedCertExtID), false, {std::byte{1}}});
  auto st = (*o)->VerificationFuncs.Client()[0](peer.RawChain(), {peer.Chain()});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no whitelist provided"), std::string::npos)
      << st.error().Text();
  EXPECT_TRUE(st.error().Has(Error));
}

TEST(Extensions, RevocationExtensionWithoutStore) {
  auto o = NewOptions(NewIdent(), NoRevocation());
  ASSERT_TRUE(o);
  auto peer = NewIdent();
  peer.CA.extensions.push_back({std::string(extensions::RevocationExtID), false, {std::byte{1}}});
  auto st = (*o)->VerificationFuncs.Client()[0](peer.RawChain(), {peer.Chain()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(extensions::ErrRevocationDB)) << st.error().Text();
}

TEST(VerifyIdentity, ComparesAllBytes) {
  auto peer = NewIdent();
  auto check = verifyIdentity(peer.ID);
  EXPECT_TRUE(check(peer.RawChain(), {peer.Chain()}));
  NodeID other = peer.ID;
  other.raw[31] = std::byte{7};
  auto st = verifyIdentity(other)(peer.RawChain(), {peer.Chain()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tlsopts error: peer ID did not match requested ID");
  auto short_chain = check({peer.Leaf.raw}, {{peer.Leaf}});
  ASSERT_FALSE(short_chain);
  EXPECT_EQ(short_chain.error().Text(), "pkg/identity error: invalid certificate chain");
}

TEST(DialOption, ZeroID) {
  auto o = NewOptions(NewIdent(), NoRevocation());
  ASSERT_TRUE(o);
  auto d = (*o)->DialOption(NodeID{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "tlsopts error: no ID specified for DialOption");
  auto ok = (*o)->DialOption(NewIdent().ID);
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->Credentials, nullptr);
  EXPECT_FALSE(ok->Verification->Failure());
  EXPECT_NE((*o)->DialUnverifiedIDOption().Credentials, nullptr);
  EXPECT_NE((*o)->ServerOption().Credentials, nullptr);
}

TEST(TLSConfigs, Checks) {
  auto self = NewIdent();
  auto o = NewOptions(self, NoRevocation());
  ASSERT_TRUE(o);
  auto peer = NewIdent();
  auto client = (*o)->ClientTLSConfig(peer.ID);
  EXPECT_FALSE(client.RequireClientCert);
  EXPECT_EQ(client.Certificate.Certificate, self.RawChain());
  EXPECT_TRUE(client.VerifyPeerCertificate(peer.RawChain()));
  auto otherPeer = NewIdent();
  EXPECT_FALSE(client.VerifyPeerCertificate(otherPeer.RawChain()));
  auto server = (*o)->ServerTLSConfig();
  EXPECT_TRUE(server.RequireClientCert);
  EXPECT_TRUE(server.VerifyPeerCertificate(otherPeer.RawChain()));
  // A broken chain fails the signature check.
  auto raw = peer.RawChain();
  raw[1] = otherPeer.CA.raw;
  EXPECT_FALSE(server.VerifyPeerCertificate(raw));
}

// The node ID is checked before the whitelist: a peer that fails both is
// refused for its ID.
TEST(TLSConfigs, NodeIDCheckedFirst) {
  TempDir tmp;
  auto cfg = NoRevocation();
  cfg.UsePeerCAWhitelist = true;
  cfg.PeerCAWhitelistPath = WriteFile(tmp, "empty.pem", "no certificates\n");
  auto o = NewOptions(NewIdent(), cfg);
  ASSERT_OK(o);
  auto peer = NewIdent();
  auto wrongID = (*o)->ClientTLSConfig(NewIdent().ID).VerifyPeerCertificate(peer.RawChain());
  ASSERT_FALSE(wrongID);
  EXPECT_NE(wrongID.error().Err().Text().find("peer ID did not match requested ID"),
            std::string::npos)
      << wrongID.error().Err().Text();
  // The right ID passes the ID check and then fails the empty whitelist.
  auto rightID = (*o)->ClientTLSConfig(peer.ID).VerifyPeerCertificate(peer.RawChain());
  ASSERT_FALSE(rightID);
  EXPECT_NE(rightID.error().Err().Text().find("CA cert"), std::string::npos)
      << rightID.error().Err().Text();
}

// A peer's chain as it arrives in a handshake, damaged at random (bytes
// changed, cut, certificates dropped or repeated): the checks refuse it with
// an error, never crash.
TEST(TLSConfigs, DamagedPeerChains) {
  auto o = NewOptions(NewIdent(), NoRevocation());
  ASSERT_TRUE(o);
  auto peer = NewIdent();
  auto client = (*o)->ClientTLSConfig(peer.ID);
  auto server = (*o)->ServerTLSConfig();
  auto good = peer.RawChain();
  ASSERT_TRUE(client.VerifyPeerCertificate(good));
  EXPECT_FALSE(client.VerifyPeerCertificate({}));
  EXPECT_FALSE(client.VerifyPeerCertificate({{}, {}}));
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < 400; ++i) {
    auto chain = good;
    auto& cert = chain[rng() % chain.size()];
    switch (i % 4) {
      case 0:
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
          cert[rng() % cert.size()] ^= std::byte(1 + rng() % 255);
        break;
      case 1:
        cert.resize(rng() % cert.size());
        break;
      case 2:
        chain.erase(chain.begin() + static_cast<long>(rng() % chain.size()));
        break;
      default:
        chain.insert(chain.begin(), chain[rng() % chain.size()]);
        break;
    }
    if (client.VerifyPeerCertificate(chain)) ++accepted;
    (void)server.VerifyPeerCertificate(chain);
  }
  // A change outside what the signatures cover (an unsigned trailer) could
  // pass; nothing else may.
  EXPECT_LT(accepted, 20);
}

TEST(PEM, RoundTrip) {
  auto id = NewIdent();
  auto pem = CertsToPEM(id.RawChain());
  auto back = PEMToDERs(pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id.RawChain());
  auto key = KeyToPEM(id.Key);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(DefaultPeerCAWhitelist().substr(0, 27), "-----BEGIN CERTIFICATE-----");
}

}  // namespace
}  // namespace nyrda::tlsopts
