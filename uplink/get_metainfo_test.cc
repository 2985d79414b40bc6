/*
 * Runs Config::GetMetainfo against an in-process test network. One test builds a chain and uses it
 * to create, read and delete a bucket; the others check the exact wording of failures, from a
 * missing address to a satellite that has been closed. DevConfig supplies a working record, and
 * the failure cases each change a fresh copy of it.
 */
#include <gtest/gtest.h>

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "platform/monitor/monitor.h"
#include "testing/support/status_matchers.h"
#include "testing/testnet/network.h"
#include "uplink/config.h"

namespace nyrda::uplink {
namespace {

Context Bg() { return Context::Background(); }

// The development defaults, pointed at the network's satellite.
Config DevConfig(const testnet::Network& net) {
  Config c;
  cli::FlagSet fs;
  // Binding comes first because it writes defaults into the record; the assignments below would be
  // overwritten if they stood before it.
  auto st = cfgstruct::TryBind(fs, &c, false,
                               {cfgstruct::UseDevDefaults(), cfgstruct::ConfDir("/nonexistent")});
  // Not the fatal form: the function returns a value, and ASSERT macros need a void one.
  EXPECT_OK(st);
  // Replaces the whole TLS section, so the bound defaults, including the database URL under
  // /nonexistent, are not used.
  c.TLS = testnet::Network::UplinkTLSConfig();
  c.Client.SatelliteAddr = net.SatelliteAddress();
  c.Client.APIKey = net.APIKey();
  c.Enc.Key = "a passphrase";
  return c;
}

TEST(GetMetainfo, BuildsAWorkingChain) {
  // Ten nodes match the development default of rs.max-threshold.
  auto net = testnet::Network::Start({.StorageNodes = 10});
  ASSERT_OK(net);
  Config c = DevConfig(**net);
  auto chain = c.GetMetainfo(Bg(), (*net)->UplinkIdentity());
  ASSERT_OK(chain);
  ASSERT_NE(chain->Metainfo, nullptr);
  ASSERT_NE(chain->Streams, nullptr);
  auto b = chain->Metainfo->CreateBucket(Bg(), "chain", nullptr);
  ASSERT_OK(b);
  auto got = chain->Metainfo->GetBucket(Bg(), "chain");
  ASSERT_OK(got);
  EXPECT_EQ(got->Name, "chain");
  EXPECT_TRUE(chain->Metainfo->DeleteBucket(Bg(), "chain"));
  int64_t calls = 0;
  // Looks for the monitored task that GetMetainfo opens under the "uplink" scope.
  for (const monitor::Func* f : monitor::Package("uplink").Funcs()) {
    if (f->Name() == "GetMetainfo") calls = f->Stats().calls;
  }
  // A lower bound, since the counters belong to the process and other tests in it may have called
  // GetMetainfo too.
  EXPECT_GE(calls, 1);
}

TEST(GetMetainfo, Failures) {
  // No storage nodes are needed, as these cases fail while the chain is being built.
  auto net = testnet::Network::Start({.StorageNodes = 0});
  ASSERT_OK(net);
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // the error's text, or its start when it ends with "*"
  } cases[] = {
      {"no satellite", [](Config& c) { c.Client.SatelliteAddr = ""; },
       "satellite address not specified"},
      {"block size not a multiple",
       [](Config& c) {
         // With these counts a stripe is 29 x 1024 = 29696 bytes, which leaves 1024 over when
         // divided by 4096. The development count of 4 would give exactly 4096 and pass.
         c.RS.ErasureShareSize = memory::Size(1024);
         c.RS.MinThreshold = 29;
         c.RS.RepairThreshold = 35;
         c.RS.SuccessThreshold = 80;
         c.RS.MaxThreshold = 130;
         c.Enc.BlockSize = memory::Size(4096);
       },
       "Uplink configuration error: EncryptionBlockSize must be a multiple of ErasureShareSize * "
       "RS MinThreshold"},
      {"block size 0", [](Config& c) { c.Enc.BlockSize = memory::Size(0); },
       "Uplink configuration error: failed to calculate max encrypted segment size: *"},
      {"share size 0", [](Config& c) { c.RS.ErasureShareSize = memory::Size(0); },
       "Uplink configuration error: failed to create redundancy strategy: invalid erasure share "
       "size 0"},
      {"bad counts", [](Config& c) { c.RS.MaxThreshold = 300; },
       "Uplink configuration error: failed to create erasure coding client: *"},
      {"bad thresholds", [](Config& c) { c.RS.RepairThreshold = 11; },
       "Uplink configuration error: failed to create redundancy strategy: *"},
      {"bad segment size", [](Config& c) { c.Client.SegmentSize = memory::Size(0); },
       "Uplink configuration error: failed to create stream store: *"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = DevConfig(**net);
    tc.change(c);
    // The expected texts also fix the order of checks. A block size of 0 is reported by the
    // encrypted-size step, before the block-size check is reached; a segment size of 0 passes that
    // check and fails only in the stream store.
    auto chain = c.GetMetainfo(Bg(), (*net)->UplinkIdentity());
    ASSERT_FALSE(chain);
    if (tc.want.ends_with("*")) {
      // Drops the final "*" and compares the rest as a prefix, for texts whose tail comes from
      // another package.
      EXPECT_TRUE(chain.error().Text().starts_with(tc.want.substr(0, tc.want.size() - 1)))
          << chain.error().Text();
    } else {
      EXPECT_EQ(chain.error().Text(), tc.want);
    }
  }
}

TEST(GetMetainfo, UnreachableSatellite) {
  auto other = testnet::Network::Start({.StorageNodes = 0});
  ASSERT_OK(other);
  // Takes address and key while the network is still up; it is closed right after, so the dial has
  // a real address with nobody behind it.
  Config c = DevConfig(**other);
  (*other)->Close();
  auto chain = c.GetMetainfo(Bg(), (*other)->UplinkIdentity());
  ASSERT_FALSE(chain);
  EXPECT_TRUE(chain.error().Text().starts_with(
      "Uplink configuration error: failed to connect to metainfo service: "))
      << chain.error().Text();
}

}  // namespace
}  // namespace nyrda::uplink
