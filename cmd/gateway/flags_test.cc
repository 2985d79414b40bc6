/*
 * Checks the gateway's flags as a user sees them, and the small helpers that make keys and cipher
 * suites. The flag test binds a fresh record for each mix of release or development defaults and
 * run or setup, then accounts for every registered name, so a key added or dropped without a
 * change here fails. The other tests call the helpers directly with edge values and need no
 * network.
 */
#include "cmd/gateway/flags.h"

#include <set>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::gateway {
namespace {

// Hides nyrda::Key inside this namespace, which is why the root key test below spells out the
// qualified name.
struct Key {
  std::string name, release, dev, help;
};

// The gateway's own keys and the two unprefixed ones of the embedded client
// record, with their release and development defaults (as the flags print
// them) and help texts; the client record's other keys are its own tests'.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"server.address", "127.0.0.1:7777", "127.0.0.1:7777", "address to serve S3 api over"},
      {"s3.access-key", "", "", "S3 Access Key to use"},
      {"s3.secret-key", "", "", "S3 Secret Key to use"},
      {"s3.dir", "/conf/s3", "/conf/s3", "S3 generic server config path"},
      {"s3.max-pending-uploads", "100", "100",
       "most pending multipart uploads the gateway holds at once"},
      {"s3.upload-idle-time", "10m0s", "10m0s",
       "a pending multipart upload that receives no part for this long is aborted"},
      {"api-key", "", "", "the api key to use for the satellite"},
      {"satellite-addr", "127.0.0.1:7777", "127.0.0.1:10000",
       "the address to use for the satellite"},
  };
  return keys;
}

TEST(GatewayFlags, KeysDefaultsAndHelpTexts) {
  // A new record and flag set for each of the four combinations, so no value bound in one round
  // reaches the next.
  for (bool dev : {false, true}) {
    for (bool setup : {false, true}) {
      GatewayFlags cfg;
      cli::FlagSet fs;
      auto defaults = dev ? cfgstruct::UseDevDefaults() : cfgstruct::UseReleaseDefaults();
      ASSERT_TRUE(cfgstruct::TryBind(
          fs, &cfg, setup, {defaults, cfgstruct::ConfDir("/conf"), cfgstruct::IdentityDir("/id")}));
      std::set<std::string> names;
      // Starts with every registered name; each check below removes what it has covered, and
      // whatever is left at the end is a key this test does not know.
      for (auto* f : fs.All()) names.insert(f->name);
      for (const auto& k : Keys()) {
        cli::Flag* f = fs.Lookup(k.name);
        ASSERT_NE(f, nullptr) << k.name;
        // Of the keys in the table only satellite-addr differs between the two: port 7777 for
        // release, 10000 for development.
        EXPECT_EQ(f->value->String(), dev ? k.dev : k.release)
            << k.name << (dev ? " dev" : " release");
        EXPECT_EQ(f->usage, k.help) << k.name;
        names.erase(k.name);
      }
      if (setup) {
        ASSERT_NE(fs.Lookup("non-interactive"), nullptr);
        EXPECT_EQ(fs.Lookup("non-interactive")->usage, "disable interactive mode");
        EXPECT_EQ(fs.Lookup("non-interactive")->annotations["setup"],
                  std::vector<std::string>{"true"});
        names.erase("non-interactive");
      } else {
        EXPECT_EQ(fs.Lookup("non-interactive"), nullptr);
      }
      // The embedded record's keys, without a prefix of the gateway's.
      for (const char* key :
           {"client.max-inline-size", "client.segment-size", "client.timeout", "rs.max-buffer-mem",
            "rs.erasure-share-size", "rs.min-threshold", "rs.repair-threshold",
            "rs.success-threshold", "rs.max-threshold", "enc.key", "enc.block-size",
            "enc.data-type", "enc.path-type", "tls.revocation-dburl", "tls.peer-ca-whitelist-path",
            "tls.use-peer-ca-whitelist", "tls.peer-id-versions", "tls.extensions.revocation",
            "tls.extensions.whitelist-signed-leaf"}) {
        // erase returns 1 only when the key was registered and not yet accounted for, so this
        // checks presence and crosses the name off in one step.
        EXPECT_EQ(names.erase(key), 1u) << key;
      }
      // The message is evaluated only when the check fails, that is when names has a first element
      // to show.
      EXPECT_TRUE(names.empty()) << "unexpected key " << *names.begin();
      auto rs = cfg.GetRedundancyScheme();
      EXPECT_EQ(rs.Algorithm, ReedSolomon);
      EXPECT_EQ(rs.ShareSize, 0);
      // The defaults bound above reach the scheme: 29 of 130 shares for release, 4 of 10 for
      // development.
      EXPECT_EQ(rs.RequiredShares, dev ? 4 : 29);
      EXPECT_EQ(rs.TotalShares, dev ? 10 : 130);
      EXPECT_EQ(cfg.GetEncryptionScheme().Cipher, AESGCM);
      EXPECT_EQ(cfg.GetEncryptionScheme().BlockSize, 1024);
    }
  }
}

TEST(GatewayFlags, RootKeyIsThePassphrasePaddedOrCut) {
  // The length is given explicitly because the key may hold zero bytes, which would end a C string
  // early.
  auto raw = [](const nyrda::Key& k) {
    return std::string(reinterpret_cast<const char*>(k.Raw().data()), 32);
  };
  EXPECT_EQ(raw(RootKey("")), std::string(32, '\0'));
  EXPECT_EQ(raw(RootKey("abc")), "abc" + std::string(29, '\0'));
  const std::string long32(32, 'x');
  EXPECT_EQ(raw(RootKey(long32 + "tail one")), long32);
  // The two passphrases differ only after byte 32, so their keys must be equal.
  EXPECT_EQ(RootKey(long32 + "one"), RootKey(long32 + "two"));
  EXPECT_FALSE(RootKey("a") == RootKey("b"));
}

TEST(GatewayFlags, CipherSuitesOfConfiguredNumbers) {
  // Covers the three known suites, numbers that have none (3 and 7), and values outside one byte:
  // 257 has the low byte 1 and so means AES-GCM, while -1 has 255 and stays unspecified.
  struct Case {
    int configured;
    CipherSuite want;
  } cases[] = {{0, EncNull},        {1, EncAESGCM},       {2, EncSecretBox},   {3, EncUnspecified},
               {7, EncUnspecified}, {256 + 1, EncAESGCM}, {-1, EncUnspecified}};
  for (const auto& c : cases) EXPECT_EQ(CipherSuiteOf(c.configured), c.want) << c.configured;
}

TEST(GatewayFlags, GeneratedKeysAreBase58Of20RandomBytes) {
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto key = generateKey();
    ASSERT_OK(key);
    // 20 bytes are 160 bits and a base58 digit carries about 5.86 bits, so 160 / 5.86 = 27.3
    // digits, rounded up to 28.
    EXPECT_LE(key->size(), 28u);
    EXPECT_GE(key->size(), 20u);  // a leading run of zero bytes this long has odds of 2^-40
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  // With 160 random bits per key a repeat among 64 is practically impossible, so a smaller set
  // means the bytes were not random.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace nyrda::gateway
