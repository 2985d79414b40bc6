/*
 * Checks where SplitConnstr cuts a connection text, and that a text without a separator gives a
 * plain error with its password values masked.
 */
#include "internal/dbutil/split.h"

#include <gtest/gtest.h>

namespace nyrda::dbutil {
namespace {

TEST(SplitConnstr, Table) {
  struct C {
    std::string in, driver, source;
  } cases[] = {
      {"bolt:///tmp/x/revocations.db", "bolt", "/tmp/x/revocations.db"},
      {"bolt://rel/path.db", "bolt", "rel/path.db"},
      {"redis://127.0.0.1:6379?db=0", "redis", "127.0.0.1:6379?db=0"},
      {"postgres://user@host/db", "postgres", "postgres://user@host/db"},
      {"a://b://c", "a", "b://c"},
      {"://x", "", "x"},
  };
  for (const auto& c : cases) {
    auto r = SplitConnstr(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.driver) << c.in;
    EXPECT_EQ(r->second, c.source) << c.in;
  }
}

TEST(SplitConnstr, NoSeparator) {
  for (std::string in : {"", "bolt:/x", "nothing"}) {
    auto r = SplitConnstr(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Could not parse DB URL " + in);
    // Without a class the text carries no class prefix, so it can be compared word for word.
    EXPECT_EQ(r.error().Class(), nullptr);
  }
}

// A password in a text that cannot be split never reaches the error.
TEST(SplitConnstr, PasswordRedacted) {
  // A value ends at the next "&" or, failing that, at "#", and each occurrence is masked. An empty
  // value stays empty, and "oldpassword" is kept because no "?" or "&" stands directly before
  // "password".
  struct C {
    std::string in, want;
  } cases[] = {
      {"redis:host:6379?db=1&password=s3cret", "redis:host:6379?db=1&password=xxxxx"},
      {"redis:host?password=s3cret&db=1", "redis:host?password=xxxxx&db=1"},
      {"redis:h?password=a&x=1&password=b#f", "redis:h?password=xxxxx&x=1&password=xxxxx#f"},
      {"redis:h?password=&db=1", "redis:h?password=&db=1"},
      {"redis:h?oldpassword=keep", "redis:h?oldpassword=keep"},
  };
  for (const auto& c : cases) {
    auto r = SplitConnstr(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), "Could not parse DB URL " + c.want);
  }
}

}  // namespace
}  // namespace nyrda::dbutil
