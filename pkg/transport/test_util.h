// Identities and TLS options for the transport's tests: a fresh identity of
// version 0, and options over it without a revocation database.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "pkg/identity/identity.h"
#include "pkg/peertls/tlsopts/options.h"
#include "testing/support/status_matchers.h"

namespace nyrda::transport::testutil {

inline tlsopts::Config TestConfig() {
  tlsopts::Config c;
  c.RevocationDBURL = "";
  c.PeerIDVersions = "0";
  c.Extensions.Revocation = false;
  return c;
}

inline identity::FullIdentity NewIdent() {
  auto id = identity::NewFullIdentity(Context::Background(), {});
  EXPECT_OK(id);
  return *id;
}

inline std::shared_ptr<const tlsopts::Options> Opts(const identity::FullIdentity& id,
                                                    tlsopts::Config cfg = TestConfig()) {
  auto o = tlsopts::NewOptions(id, cfg);
  EXPECT_OK(o);
  return *o;
}

}  // namespace nyrda::transport::testutil
