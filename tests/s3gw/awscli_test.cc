// A 100 MiB upload and download with the AWS command-line client at its
// defaults (multipart from 8 MiB, 8 MiB parts, 10 requests at once) through
// the real S3 framework over the gateway's layer and the test network.
#include <gtest/gtest.h>

#include "pkg/s3gw/logging.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/api_server.h"
#include "testing/support/status_matchers.h"
#include "tests/s3clients/harness.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

using s3clients::RunCommand;
using testsupport::TempDir;

// Drives a separate aws process against a server in this process, so one run is judged from both
// sides: exit codes, output and file bytes from the client, call counts and log entries from the
// gateway.
TEST(AwsCli, HundredMiBInDefaultParts) {
  auto g = GatewayNet::Start(6, 8 << 20);
  ASSERT_OK(g);
  // Observes from Debug up; the entries are read only at the end, where each one fails the test.
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  s3::APIConfig cfg;
  cfg.credentials = {"awscli-access", "awscli-secret-key-0000000000"};
  auto server = s3::APIServer::New(cfg, s3gw::LoggingLayer((*g)->layer, logger));
  ASSERT_OK(server);
  (*server)->Start();

  TempDir dir;
  // HOME and both AWS file paths point into the temporary directory, where this test writes no
  // settings, so a developer's own configuration cannot change the part size or concurrency that
  // the counts below rely on.
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir.String()},
      {"AWS_ACCESS_KEY_ID", cfg.credentials.access_key},
      {"AWS_SECRET_ACCESS_KEY", cfg.credentials.secret_key},
      {"AWS_DEFAULT_REGION", "us-east-1"},
      {"AWS_CONFIG_FILE", dir.String() + "/aws-config"},
      {"AWS_SHARED_CREDENTIALS_FILE", dir.String() + "/aws-credentials"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_PAGER", ""},
      {"LANG", "C.UTF-8"},
  };
  const std::string endpoint = "http://127.0.0.1:" + std::to_string((*server)->Port());
  auto aws = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"aws", "--endpoint-url", endpoint};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env, dir.String());
  };

  const std::string up = dir.String() + "/up.bin", down = dir.String() + "/down.bin";
  const std::string data = Data(100 << 20, 42);
  s3clients::WriteFile(up, data);
  auto mb = aws({"s3", "mb", "s3://big"});
  ASSERT_EQ(mb.exit_code, 0) << mb.output;
  // The counters outlive a single request, so calls are compared with a snapshot taken before the
  // copy: 100 / 8 = 12.5, hence 12 full parts and one of 4 MiB.
  auto& parts = monitor::Package("pkg/s3gw").FuncNamed("PutObjectPart");
  const auto before = parts.Stats();
  auto cp = aws({"s3", "cp", up, "s3://big/file.bin"});
  ASSERT_EQ(cp.exit_code, 0) << cp.output;
  // 13 parts of 8 MiB, several of them waiting at once for their turn.
  EXPECT_EQ(parts.Stats().calls - before.calls, 13);
  EXPECT_GT(parts.Stats().highwater, 1);
  auto ls = aws({"s3", "ls", "s3://big"});
  // The listing gives sizes in plain bytes, here 104857600.
  EXPECT_NE(ls.output.find(std::to_string(data.size())), std::string::npos) << ls.output;
  auto back = aws({"s3", "cp", "s3://big/file.bin", down});
  ASSERT_EQ(back.exit_code, 0) << back.output;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 100 MiB strings.
  EXPECT_TRUE(s3clients::ReadFile(down) == data);
  for (const auto& e : logs->All()) ADD_FAILURE() << "logged: " << e.fields.at(0).str;

  (*server)->Stop();
}

}  // namespace
}  // namespace nyrda::s3gwtest
