/*
 * Fills a private registry, serves it on a loopback port and checks each page's raw response,
 * status line included.
 */
#include "platform/monitor/present.h"

#include <gtest/gtest.h>

#include "testing/support/loopback.h"

namespace nyrda::monitor {
namespace {

using testsupport::HttpGet;

TEST(Present, Pages) {
  Registry reg;
  Scope& s = reg.Package("pkg/x");
  s.CounterNamed("hits").Inc(3);
  // A lone 0xff byte never occurs in UTF-8, so strict JSON output would throw on this name.
  s.CounterNamed("odd\xff").Inc(1);  // not UTF-8
  auto t = s.TaskNoContext("Put");
  t.Fail(Error("bad"));
  // Port 0 lets the system pick a free port, which Port() then reports.
  auto srv = http::Server::Listen("127.0.0.1:0", HTTPHandler(reg));
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string stats = HttpGet((*srv)->Port(), "/stats");
  std::string funcs = HttpGet((*srv)->Port(), "/funcs");
  std::string json = HttpGet((*srv)->Port(), "/json");
  std::string index = HttpGet((*srv)->Port(), "/");
  std::string missing = HttpGet((*srv)->Port(), "/nope");
  (*srv)->Stop();
  EXPECT_NE(stats.find("pkg/x hits value 3\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("pkg/x Put calls 1\n"), std::string::npos) << stats;
  EXPECT_NE(funcs.find("[pkg/x] Put"), std::string::npos) << funcs;
  EXPECT_EQ(json.rfind("HTTP/1.1 200", 0), 0u) << json;
  EXPECT_NE(json.find("\"field\":\"value\""), std::string::npos) << json;
  // The bytes ef bf bd are U+FFFD, the replacement character, standing in for 0xff.
  EXPECT_NE(json.find("\"odd\xef\xbf\xbd\""), std::string::npos) << json;
  EXPECT_NE(index.find("stats"), std::string::npos);
  EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace nyrda::monitor
