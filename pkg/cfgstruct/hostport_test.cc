#include "pkg/cfgstruct/hostport.h"

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::cfgstruct {
namespace {

TEST(HostPort, Splits) {
  struct Case {
    std::string address, host, port;
  } cases[] = {
      {"127.0.0.1:7777", "127.0.0.1", "7777"},
      {"[::1]:7000", "::1", "7000"},
      {":7000", "", "7000"},
      {"myhost:", "myhost", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {"example:7000", "example", "7000"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.address);
    ASSERT_OK(got) << c.address;
    EXPECT_EQ(got->first, c.host) << c.address;
    EXPECT_EQ(got->second, c.port) << c.address;
  }
}

// "[::1]" does contain colons, but nothing follows the bracket, so the port is what is missing.
// For "::1" the last colon is at 1, which leaves ":" as the host, and that gives the colon error
// instead.
TEST(HostPort, RefusesWhatIsNoAddress) {
  struct Case {
    std::string address, text;
  } cases[] = {
      {"7777", "address 7777: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:7:8", "address [::1]:7:8: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

// An empty host is joined without brackets, so ":7000" survives a split and a join unchanged.
TEST(HostPort, JoinsWithBracketsForIPv6) {
  EXPECT_EQ(JoinHostPort("::1", "7000"), "[::1]:7000");
  EXPECT_EQ(JoinHostPort("host", "7000"), "host:7000");
  EXPECT_EQ(JoinHostPort("", "7000"), ":7000");
}

}  // namespace
}  // namespace nyrda::cfgstruct
