/*
 * Checks command-line parsing through RunGatewayCommand and Main, and the ways StartGateway gives
 * up before a server exists. No test opens a port. Both rely on process-wide state: the first adds
 * to the command registry, the second sets the credential environment variables.
 */
#include "platform/s3/main.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace nyrda::s3 {
namespace {

// Stands in for a gateway whose layer cannot be built, which gives StartGateway a known error to
// hand back.
class NoGateway : public Gateway {
 public:
  std::string Name() override { return "none"; }
  Result<std::shared_ptr<ObjectLayer>> NewGatewayLayer(const Credentials&) override {
    return std::unexpected(Error("no layer"));
  }
  bool Production() override { return false; }
};

TEST(Main, ParsesTheGatewayCommandLine) {
  CLIContext seen;
  GatewayCommand cmd;
  cmd.name = "testgw";
  cmd.usage = "Test";
  cmd.flags = ServerFlags();
  for (auto& f : GlobalFlags()) cmd.flags.push_back(f);
  // The action captures a local by reference but stays in the registry after the test, so "testgw"
  // must not be run from another test.
  cmd.action = [&](const CLIContext& ctx) -> Status {
    seen = ctx;
    if (ctx.String("address") == "fail") return std::unexpected(Error("action failed"));
    return Ok();
  };
  RegisterGatewayCommand(cmd);
  EXPECT_EQ(RunGatewayCommand({"prog", "gateway", "testgw", "--address", "127.0.0.1:7777",
                               "--config-dir=/x", "--quiet"}),
            0);
  EXPECT_EQ(seen.String("address"), "127.0.0.1:7777");
  EXPECT_EQ(seen.String("config-dir"), "/x");
  EXPECT_TRUE(seen.Bool("quiet"));
  EXPECT_TRUE(seen.IsSet("address"));
  EXPECT_FALSE(seen.IsSet("certs-dir"));
  // Each run starts from a fresh context, so the address and --quiet of the first call must not
  // show here.
  EXPECT_EQ(RunGatewayCommand({"prog", "gateway", "testgw"}), 0);
  EXPECT_EQ(seen.String("address"), ":9000");  // the default
  EXPECT_FALSE(seen.Bool("quiet"));

  EXPECT_EQ(RunGatewayCommand({"prog", "gateway", "testgw", "--address", "fail"}), 1);
  // From here on the runs fail before the action: an undefined flag, a missing value, an
  // unregistered name and a wrong first word.
  EXPECT_EQ(RunGatewayCommand({"prog", "gateway", "testgw", "--unknown"}), 1);
  EXPECT_EQ(RunGatewayCommand({"prog", "gateway", "testgw", "--address"}), 1);
  EXPECT_EQ(RunGatewayCommand({"prog", "gateway", "other"}), 1);
  EXPECT_EQ(RunGatewayCommand({"prog", "server"}), 1);
  // Main itself ends the process when the action fails.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs this test again from its start, so the command is
  // registered there as well. The text is matched against the child's standard error.
  EXPECT_EXIT(Main({"prog", "gateway", "testgw", "--address", "fail"}),
              ::testing::ExitedWithCode(1), "action failed");
}

TEST(StartGateway, RefusesEmptyKeys) {
  CLIContext ctx;
  ctx.values["address"] = "127.0.0.1:0";
  testsupport::TempDir dir("s3-start-");
  ctx.values["config-dir"] = dir.Join("s3-start");
  ::setenv(kAccessKeyEnv, "", 1);
  ::setenv(kSecretKeyEnv, "secret", 1);
  auto st = StartGateway(ctx, std::make_shared<NoGateway>());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find(kAccessKeyEnv), std::string::npos);
  ::setenv(kAccessKeyEnv, "access", 1);
  ::setenv(kSecretKeyEnv, "", 1);
  EXPECT_FALSE(StartGateway(ctx, std::make_shared<NoGateway>()).has_value());
  // With keys, a gateway that cannot make its layer stops the start.
  ::setenv(kSecretKeyEnv, "secret", 1);
  // This call gets past the keys, creates its directories inside the temporary one and finds no
  // certificates. It fails at the layer, before signal handlers are installed, so the test process
  // keeps its own.
  st = StartGateway(ctx, std::make_shared<NoGateway>());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no layer");
}

}  // namespace
}  // namespace nyrda::s3
