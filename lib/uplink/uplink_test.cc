/*
 * Checks how NewUplink fills in, keeps or rejects configuration values, and that the transport
 * carries the same identity as the configuration. The caller's record is compared afterwards to
 * show that the defaults went into a copy.
 */
#include "lib/uplink/uplink.h"

#include <gtest/gtest.h>

#include "pkg/transport/transport.h"
#include "testing/support/status_matchers.h"
#include "testing/testnet/network.h"

namespace nyrda::libuplink {
namespace {

Context Bg() { return Context::Background(); }

TEST(NewUplink, EmptyConfigGetsDefaultsAndAFreshIdentity) {
  Config caller;
  // A null pointer and an empty record must give the same defaults, so both run through the same
  // checks.
  for (const Config* cfg :
       {static_cast<const Config*>(nullptr), static_cast<const Config*>(&caller)}) {
    auto up = NewUplink(Bg(), cfg);
    ASSERT_OK(up);
    const auto& v = up->Config().Volatile;
    ASSERT_NE(v.UseIdentity, nullptr);
    auto version = v.UseIdentity->Version();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->Number, 0);
    EXPECT_EQ(v.MaxInlineSize.Int64(), 4096);
    EXPECT_EQ(v.MaxMemory.Int64(), 4194304);
    EXPECT_EQ(up->Transport()->Identity().ID, v.UseIdentity->ID);
  }
  // Still null after two uplinks were made, the second from this very record.
  EXPECT_EQ(caller.Volatile.UseIdentity, nullptr);
  EXPECT_EQ(caller.Volatile.MaxInlineSize.Int64(), 0);
}

TEST(NewUplink, SizesAndIdentity) {
  auto ident = testnet::NewTestIdentity();
  ASSERT_TRUE(ident);
  Config cfg;
  cfg.Volatile.UseIdentity = std::make_shared<const identity::FullIdentity>(*ident);
  // A negative limit is raised to 0, while the inline size of 100 is kept because only zero is
  // replaced.
  cfg.Volatile.MaxMemory = memory::Size(-1);
  cfg.Volatile.MaxInlineSize = memory::Size(100);
  auto up = NewUplink(Bg(), &cfg);
  ASSERT_OK(up);
  EXPECT_EQ(up->Config().Volatile.MaxMemory.Int64(), 0);
  EXPECT_EQ(up->Config().Volatile.MaxInlineSize.Int64(), 100);
  EXPECT_EQ(up->Transport()->Identity().ID, ident->ID);
  EXPECT_EQ(cfg.Volatile.MaxMemory.Int64(), -1);
}

TEST(NewUplink, IdentityVersionMismatch) {
  auto ident = testnet::NewTestIdentity();
  ASSERT_TRUE(ident);
  Config cfg;
  cfg.Volatile.UseIdentity = std::make_shared<const identity::FullIdentity>(*ident);
  // The test identity has version 0, so asking for 1 fails; the message names the identity's
  // version first.
  cfg.Volatile.IdentityVersion.Number = 1;
  auto up = NewUplink(Bg(), &cfg);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Has(ErrVersion));
  EXPECT_EQ(up.error().Text(),
            "node ID version error: `UseIdentity` version (0) didn't match version in config (1)");
}

}  // namespace
}  // namespace nyrda::libuplink
