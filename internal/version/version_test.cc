/*
 * Checks parsing of versions and build texts, the JSON form, the reported statistics and the HTTP
 * handler that serves that JSON. The parsing tests feed literal texts to NewSemVer and
 * FromBuildTexts, so they do not depend on how the test binary was linked. The Stats and
 * DebugHandler tests start from Build(), which in this binary is the all-zero development build.
 * Expected JSON is compared as whole text, so the order of its fields counts too.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include "internal/version/debug_handler.h"
#include "platform/http/server.h"
#include "testing/support/loopback.h"

namespace nyrda::version {
namespace {

TEST(Version, NewSemVer) {
  struct Case {
    std::string text;
    bool ok;
    SemVer want;
  } cases[] = {{"v1.2.3", true, {1, 2, 3}},
               {"1.2.3", true, {1, 2, 3}},
               {"v0.11.2", true, {0, 11, 2}},
               {"v1.2", false, {}},
               {"1.2.3-rc1", false, {}},
               {"v1.2.3 ", false, {}},
               {"", false, {}}};
  for (const auto& c : cases) {
    auto v = NewSemVer(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(v.error().Text(), "invalid semantic version for build");
    }
  }
  // Twenty digits exceed the int64_t range (about 9.2 x 10^18), so a number of the right form must
  // still fail and not wrap.
  EXPECT_FALSE(NewSemVer("v99999999999999999999.0.0"));
  EXPECT_EQ((SemVer{1, 2, 3}).String(), "v1.2.3");
}

TEST(Version, FromBuildTexts) {
  const std::string hash(40, 'a');
  // The release text counts in either letter case, but "true" alone is not enough: with an empty
  // hash or a timestamp of 0 the texts still parse and Release stays false. An empty timestamp
  // beside other texts is an error, unlike the all-empty set below.
  struct Case {
    std::string version, ts, hash, release;
    bool ok, want_release;
  } cases[] = {
      {"v1.2.3", "1500000000", hash, "true", true, true},
      {"v1.2.3", "1500000000", hash, "TRUE", true, true},
      {"v1.2.3", "1500000000", hash, "yes", true, false},
      {"v1.2.3", "1500000000", "", "true", true, false},
      {"v1.2.3", "0", hash, "true", true, false},
      {"v1.2.3", "", hash, "true", false, false},
      {"v1.2", "1500000000", hash, "true", false, false},
  };
  for (const auto& c : cases) {
    auto info = FromBuildTexts(c.version, c.ts, c.hash, c.release);
    ASSERT_EQ(info.has_value(), c.ok) << c.version << "/" << c.ts << "/" << c.release;
    if (info) {
      EXPECT_EQ(info->Release, c.want_release);
    }
  }
  auto bad = FromBuildTexts("v1.2.3", "x", hash, "true");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid timestamp: ", 0), 0u);
  auto zero = FromBuildTexts("", "", "", "");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->Timestamp.IsZero());
}

TEST(Version, Marshal) {
  Info dev;
  EXPECT_EQ(*dev.Marshal(),
            R"({"timestamp":"0001-01-01T00:00:00Z","version":{"major":0,"minor":0,"patch":0}})");
  auto rel = FromBuildTexts("v0.11.2", "1500000000", "abc", "true");
  ASSERT_TRUE(rel);
  Info utc = *rel;
  // The expected text ends in "Z", so the time is pinned to offset 0 before it is marshalled.
  utc.Timestamp = utc.Timestamp.WithOffset(0);
  EXPECT_EQ(
      *utc.Marshal(),
      R"({"timestamp":"2017-07-14T02:40:00Z","commitHash":"abc","version":{"major":0,"minor":11,"patch":2},"release":true})");
}

TEST(Version, Stats) {
  Info info = Build();
  std::vector<std::pair<std::string, double>> got, again;
  info.Stats([&](std::string_view n, double v) { got.emplace_back(n, v); });
  // The second pass runs with the checksum state left by the first and must report the same
  // values.
  info.Stats([&](std::string_view n, double v) { again.emplace_back(n, v); });
  ASSERT_EQ(got.size(), 6u);
  const char* names[] = {"release", "timestamp", "commit", "major", "minor", "patch"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(got[i].first, names[i]);
  EXPECT_EQ(got, again);
  // This test build sets no commit hash.
  EXPECT_EQ(got[2].second, 0);
}

TEST(Version, DebugHandler) {
  auto srv = http::Server::Listen("127.0.0.1:0", DebugHandler);
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string resp = testsupport::HttpGet((*srv)->Port(), "/");
  (*srv)->Stop();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find("Content-Type: application/json"), std::string::npos);
  // The body starts after the blank line that ends the headers; 4 is the length of "\r\n\r\n".
  auto body = resp.substr(resp.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, *Build().Marshal() + "\n");
}

}  // namespace
}  // namespace nyrda::version
