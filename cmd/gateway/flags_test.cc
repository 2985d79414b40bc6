#include "cmd/gateway/flags.h"

#include <gtest/gtest.h>

#include <set>

namespace nyrda::gateway {
namespace {

struct Key {
  std::string name, release, dev, help;
};

// Every key of the record with its release and development default (as the
// flags print them) and its help text.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"server.address", "127.0.0.1:7777", "127.0.0.1:7777", "address to serve S3 api over"},
      {"s3.access-key", "", "", "S3 Access Key to use"},
      {"s3.secret-key", "", "", "S3 Secret Key to use"},
      {"s3.dir", "/conf/s3", "/conf/s3", "S3 generic server config path"},
      {"api-key", "", "", "the api key to use for the satellite"},
      {"satellite-addr", "127.0.0.1:7777", "127.0.0.1:10000", "the address to use for the satellite"},
      {"client.max-inline-size", "4.0 KiB", "4.0 KiB", "max inline segment size in bytes"},
      {"client.segment-size", "64.0 MiB", "64.0 MiB", "the size of a segment in bytes"},
      {"client.timeout", "20s", "20s", "timeout for request"},
      {"rs.max-buffer-mem", "4.0 MiB", "4.0 MiB", "maximum buffer memory (in bytes) to be allocated for read buffers"},
      {"rs.erasure-share-size", "1.0 KiB", "1.0 KiB", "the size of each new erasure sure in bytes"},
      {"rs.min-threshold", "29", "4", "the minimum pieces required to recover a segment. k."},
      {"rs.repair-threshold", "35", "6", "the minimum safe pieces before a repair is triggered. m."},
      {"rs.success-threshold", "80", "8", "the desired total pieces for a segment. o."},
      {"rs.max-threshold", "130", "10", "the largest amount of pieces to encode to. n."},
      {"enc.key", "", "", "root key for encrypting the data"},
      {"enc.block-size", "1.0 KiB", "1.0 KiB", "size (in bytes) of encrypted blocks"},
      {"enc.data-type", "1", "1", "Type of encryption to use for content and metadata (1=AES-GCM, 2=SecretBox)"},
      {"enc.path-type", "1", "1", "Type of encryption to use for paths (0=Unencrypted, 1=AES-GCM, 2=SecretBox)"},
      {"tls.revocation-dburl", "bolt:///conf/revocations.db", "bolt:///conf/revocations.db",
       "url for revocation database (e.g. bolt://some.db OR redis://127.0.0.1:6378?db=2&password=xyz789)"},
      {"tls.peer-ca-whitelist-path", "", "",
       "path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will "
       "override the default peer whitelist"},
      {"tls.use-peer-ca-whitelist", "false", "false", "if true, uses peer ca whitelist checking"},
      {"tls.peer-id-versions", "latest", "latest", "identity version(s) the server will be allowed to talk to"},
      {"tls.extensions.revocation", "true", "true",
       "if true, client leaves may contain the most recent certificate revocation for the current certificate"},
      {"tls.extensions.whitelist-signed-leaf", "false", "false",
       "if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against certs in "
       "the peer ca whitelist; i.e. if true, a whitelist must be provided)"},
  };
  return keys;
}

TEST(GatewayFlags, KeysDefaultsAndHelpTexts) {
  for (bool dev : {false, true}) {
    for (bool setup : {false, true}) {
      GatewayFlags cfg;
      cli::FlagSet fs;
      auto defaults = dev ? cfgstruct::UseDevDefaults() : cfgstruct::UseReleaseDefaults();
      ASSERT_TRUE(cfgstruct::TryBind(fs, &cfg, setup, {defaults, cfgstruct::ConfDir("/conf"), cfgstruct::IdentityDir("/id")}));
      std::set<std::string> names;
      for (auto* f : fs.All()) names.insert(f->name);
      for (const auto& k : Keys()) {
        cli::Flag* f = fs.Lookup(k.name);
        ASSERT_NE(f, nullptr) << k.name;
        EXPECT_EQ(f->value->String(), dev ? k.dev : k.release) << k.name << (dev ? " dev" : " release");
        EXPECT_EQ(f->usage, k.help) << k.name;
        names.erase(k.name);
      }
      if (setup) {
        ASSERT_NE(fs.Lookup("non-interactive"), nullptr);
        EXPECT_EQ(fs.Lookup("non-interactive")->usage, "disable interactive mode");
        EXPECT_EQ(fs.Lookup("non-interactive")->annotations["setup"], std::vector<std::string>{"true"});
        names.erase("non-interactive");
      } else {
        EXPECT_EQ(fs.Lookup("non-interactive"), nullptr);
      }
      EXPECT_TRUE(names.empty()) << "unexpected key " << *names.begin();
      auto rs = cfg.GetRedundancyScheme();
      EXPECT_EQ(rs.Algorithm, ReedSolomon);
      EXPECT_EQ(rs.ShareSize, 0);
      EXPECT_EQ(rs.RequiredShares, dev ? 4 : 29);
      EXPECT_EQ(rs.TotalShares, dev ? 10 : 130);
      EXPECT_EQ(cfg.GetEncryptionScheme().Cipher, AESGCM);
      EXPECT_EQ(cfg.GetEncryptionScheme().BlockSize, 1024);
    }
  }
}

TEST(GatewayFlags, RootKeyIsThePassphrasePaddedOrCut) {
  auto raw = [](const nyrda::Key& k) { return std::string(reinterpret_cast<const char*>(k.Raw().data()), 32); };
  EXPECT_EQ(raw(RootKey("")), std::string(32, '\0'));
  EXPECT_EQ(raw(RootKey("abc")), "abc" + std::string(29, '\0'));
  const std::string long32(32, 'x');
  EXPECT_EQ(raw(RootKey(long32 + "tail one")), long32);
  EXPECT_EQ(RootKey(long32 + "one"), RootKey(long32 + "two"));
  EXPECT_FALSE(RootKey("a") == RootKey("b"));
}

TEST(GatewayFlags, CipherSuitesOfConfiguredNumbers) {
  struct Case {
    int configured;
    CipherSuite want;
  } cases[] = {{0, EncNull}, {1, EncAESGCM}, {2, EncSecretBox}, {3, EncUnspecified},
               {7, EncUnspecified}, {256 + 1, EncAESGCM}, {-1, EncUnspecified}};
  for (const auto& c : cases) EXPECT_EQ(CipherSuiteOf(c.configured), c.want) << c.configured;
}

TEST(GatewayFlags, GeneratedKeysAreBase58Of20RandomBytes) {
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto key = generateKey();
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_LE(key->size(), 28u);
    EXPECT_GE(key->size(), 20u);  // a leading run of zero bytes this long has odds of 2^-40
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace nyrda::gateway
