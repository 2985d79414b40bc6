/*
 * Checks the configuration record through the binder: which keys exist, what their defaults and
 * help are, that parsed flags land in the fields, and what the two scheme getters return. A table
 * of expected keys is compared with the bound flag set in both directions, once for release and
 * once for development defaults. The last test skips the binder and sets fields directly, to reach
 * values that need narrowing.
 */
#include "uplink/config.h"

#include <set>

#include <gtest/gtest.h>

namespace nyrda::uplink {
namespace {

// One expected flag. The defaults are the text the flag reports after binding, not the text in the
// tag: "4KiB" is reported as "4.0 KiB" and "0h0m20s" as "20s".
struct Key {
  std::string name, release, dev, help;
};

// A new field in the record needs a row here, or the set comparison in the test below fails. The
// table is built on the first call and shared by later ones.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"api-key", "", "", "the api key to use for the satellite"},
      {"satellite-addr", "127.0.0.1:7777", "127.0.0.1:10000",
       "the address to use for the satellite"},
      {"client.max-inline-size", "4.0 KiB", "4.0 KiB", "max inline segment size in bytes"},
      {"client.segment-size", "64.0 MiB", "64.0 MiB", "the size of a segment in bytes"},
      {"client.timeout", "20s", "20s", "timeout for request"},
      {"rs.max-buffer-mem", "4.0 MiB", "4.0 MiB",
       "maximum buffer memory (in bytes) to be allocated for read buffers"},
      {"rs.erasure-share-size", "1.0 KiB", "1.0 KiB", "the size of each new erasure sure in bytes"},
      {"rs.min-threshold", "29", "4", "the minimum pieces required to recover a segment. k."},
      {"rs.repair-threshold", "35", "6",
       "the minimum safe pieces before a repair is triggered. m."},
      {"rs.success-threshold", "80", "8", "the desired total pieces for a segment. o."},
      {"rs.max-threshold", "130", "10", "the largest amount of pieces to encode to. n."},
      {"enc.key", "", "", "root key for encrypting the data"},
      {"enc.block-size", "1.0 KiB", "1.0 KiB", "size (in bytes) of encrypted blocks"},
      {"enc.data-type", "1", "1",
       "Type of encryption to use for content and metadata (1=AES-GCM, 2=SecretBox)"},
      {"enc.path-type", "1", "1",
       "Type of encryption to use for paths (0=Unencrypted, 1=AES-GCM, 2=SecretBox)"},
      {"tls.revocation-dburl", "bolt:///conf/revocations.db", "bolt:///conf/revocations.db",
       "url for revocation database (e.g. bolt://some.db OR "
       "redis://127.0.0.1:6378?db=2&password=xyz789)"},
      {"tls.peer-ca-whitelist-path", "", "",
       "path to the CA cert whitelist (peer identities must be signed by one these to be "
       "verified). this "
       "will override the default peer whitelist"},
      {"tls.use-peer-ca-whitelist", "false", "false", "if true, uses peer ca whitelist checking"},
      {"tls.peer-id-versions", "latest", "latest",
       "identity version(s) the server will be allowed to talk to"},
      {"tls.extensions.revocation", "true", "true",
       "if true, client leaves may contain the most recent certificate revocation for the current "
       "certificate"},
      {"tls.extensions.whitelist-signed-leaf", "false", "false",
       "if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified "
       "against "
       "certs in the peer ca whitelist; i.e. if true, a whitelist must be provided)"},
  };
  return keys;
}

TEST(Config, KeysDefaultsAndHelp) {
  // A fresh flag set and record per round, so that defaults of one mode cannot leak into the
  // other.
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "development" : "release");
    cli::FlagSet fs;
    Config c;
    auto defaults = dev ? cfgstruct::UseDevDefaults() : cfgstruct::UseReleaseDefaults();
    ASSERT_TRUE(cfgstruct::TryBind(fs, &c, false, {defaults, cfgstruct::ConfDir("/conf")}));
    std::set<std::string> want;
    for (const auto& k : Keys()) {
      want.insert(k.name);
      const cli::Flag* f = fs.Lookup(k.name);
      // Fatal, because the next lines dereference f.
      ASSERT_NE(f, nullptr) << k.name;
      EXPECT_EQ(f->def_value, dev ? k.dev : k.release) << k.name;
      EXPECT_EQ(f->usage, k.help) << k.name;
    }
    // The loop above finds missing or wrong keys; comparing the name sets also catches a bound
    // flag that has no row in the table.
    std::set<std::string> got;
    for (const cli::Flag* f : fs.All()) got.insert(f->name);
    EXPECT_EQ(got, want);
  }
}

TEST(Config, FlagsWriteIntoTheRecord) {
  cli::FlagSet fs;
  Config c;
  ASSERT_TRUE(cfgstruct::TryBind(fs, &c, false, {cfgstruct::UseReleaseDefaults()}));
  // Nothing has been parsed yet: binding alone already writes the defaults into the record, here
  // 4KiB as 4096 bytes.
  EXPECT_EQ(c.Client.MaxInlineSize.Int64(), 4096);
  EXPECT_EQ(c.Client.Timeout, std::chrono::seconds(20));
  EXPECT_TRUE(c.TLS.Extensions.Revocation);
  // The flags cover a string, an int, a bool in a nested section, a bool two sections deep and a
  // size, so both TLS views are shown to write into the real record.
  ASSERT_TRUE(fs.Parse({"--api-key=k", "--rs.min-threshold=3", "--tls.use-peer-ca-whitelist=true",
                        "--tls.extensions.whitelist-signed-leaf=true", "--enc.block-size=2KiB"}));
  EXPECT_EQ(c.Client.APIKey, "k");
  EXPECT_EQ(c.RS.MinThreshold, 3);
  EXPECT_TRUE(c.TLS.UsePeerCAWhitelist);
  EXPECT_TRUE(c.TLS.Extensions.WhitelistSignedLeaf);
  EXPECT_EQ(c.Enc.BlockSize.Int64(), 2048);
}

// The redundancy counts differ between the modes, while cipher and block size have a single
// default and so are compared with the same value in both rounds.
TEST(Config, Schemes) {
  struct Case {
    bool dev;
    // Listed in the order algorithm, share size, required, repair, optimal, total. The share size
    // is 0 although rs.erasure-share-size defaults to 1 KiB.
    RedundancyScheme want;
  } cases[] = {
      {false, {ReedSolomon, 0, 29, 35, 80, 130}},
      {true, {ReedSolomon, 0, 4, 6, 8, 10}},
  };
  for (const auto& tc : cases) {
    cli::FlagSet fs;
    Config c;
    auto defaults = tc.dev ? cfgstruct::UseDevDefaults() : cfgstruct::UseReleaseDefaults();
    ASSERT_TRUE(cfgstruct::TryBind(fs, &c, false, {defaults}));
    EXPECT_EQ(c.GetRedundancyScheme(), tc.want);
    EXPECT_EQ(c.GetEncryptionScheme(), (EncryptionScheme{AESGCM, 1024}));
  }
}

TEST(Config, SchemesNarrowTheirFields) {
  Config c;
  // One past a multiple of the target's range, plus a small rest: 65543 keeps 7 in 16 bits, 258
  // keeps 2 in 8 bits, and 2^32 + 512 keeps 512 in 32 bits.
  c.RS.MinThreshold = 65536 + 7;
  c.Enc.DataType = 256 + 2;
  c.Enc.BlockSize = memory::Size((int64_t{1} << 32) + 512);
  EXPECT_EQ(c.GetRedundancyScheme().RequiredShares, 7);
  EXPECT_EQ(c.GetEncryptionScheme(), (EncryptionScheme{SecretBox, 512}));
}

}  // namespace
}  // namespace nyrda::uplink
