// End-to-end tests of the S3 framework over the in-memory object layer with
// the real clients (awscli, boto3, s3cmd, rclone), and the bad requests no
// client sends. One fixture server serves the whole binary; every test uses
// buckets of its own.
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/encoding/encoding.h"
#include "platform/io/io.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/auth/checksum.h"
#include "platform/s3/auth/sigv4.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/support/temp_dir.h"
#include "tests/s3clients/harness.h"

namespace nyrda::s3clients {
namespace {
namespace fs = std::filesystem;
namespace auth = nyrda::s3::auth;
using testsupport::TempDir;

constexpr const char* kAccessKey = "s3clients-access-key";
// The '/', '+' and '=' make a client or configuration file that escapes or cuts the secret fail
// with a signature error.
constexpr const char* kSecretKey = "s3clients-secret-key/with+odd=chars";

// Fixture with the shared server, the clients' private environment and a signer for hand-made
// requests. GoogleTest runs SetUpTestSuite once for each suite, so BadRequests, which inherits it,
// goes through its own start and stop of server_. Tests within a suite share the server's contents
// and must not reuse each other's bucket names.
class S3Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start is handed back as an error instead of being asserted here; SetUp looks at
    // Ready() and fails each test.
    server_.Start([]() -> Result<std::unique_ptr<Server>> {
      auto server = std::make_unique<Server>(NYRDA_S3MEMD_PATH, kAccessKey, kSecretKey);
      std::string why;
      if (!server->Start(&why)) return Unexpected(Error(why));
      return server;
    });
  }
  static void TearDownTestSuite() {
    if (server_.get()) {
      // Stopped through the Server first to get its exit status, since a crash or a forced kill at
      // the end must fail the suite. The object has to live until its log has been read, because
      // the log lies in its temporary directory.
      int code = server_->Stop();
      EXPECT_EQ(code, 0) << "the fixture did not stop cleanly:\n" << server_->Log();
    }
    server_.Stop();
  }
  void SetUp() override {
    // Must come first, as the next line already goes through the server object.
    ASSERT_TRUE(server_.Ready());
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }
  void TearDown() override {
    // Whatever a test sent, the server keeps serving.
    EXPECT_TRUE(server_->Running()) << server_->Log();
  }

  // A private environment: nothing of the user's configuration is read.
  // The clients are the distribution's (/usr/bin) unless NYRDA_S3CLIENTS_PATH
  // names another search path.
  static std::string ClientPath() {
    const char* p = std::getenv("NYRDA_S3CLIENTS_PATH");
    // A variable that is set but empty counts as not set.
    return p && *p ? p : "/usr/bin:/bin";
  }
  // The configuration paths point into the test's own directory, where the files do not exist
  // unless the test writes them. PATH also decides which client program runs, because the harness
  // resolves the name against this map and not against the parent's PATH.
  std::map<std::string, std::string> ClientEnv(const TempDir& dir) {
    return {
        {"PATH", ClientPath()},
        {"HOME", dir.String()},
        {"AWS_ACCESS_KEY_ID", kAccessKey},
        {"AWS_SECRET_ACCESS_KEY", kSecretKey},
        {"AWS_DEFAULT_REGION", "us-east-1"},
        {"AWS_CONFIG_FILE", dir.String() + "/aws-config"},
        {"AWS_SHARED_CREDENTIALS_FILE", dir.String() + "/aws-credentials"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_PAGER", ""},
        {"S3_ENDPOINT", server_->endpoint()},
        {"S3_ACCESS_KEY", kAccessKey},
        {"S3_SECRET_KEY", kSecretKey},
        {"RCLONE_CONFIG", dir.String() + "/rclone.conf"},
        {"LANG", "C.UTF-8"},
    };
  }

  // The endpoint is that of the shared server; tests with a server of their own build their own
  // command line.
  CommandResult Aws(const TempDir& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"aws", "--endpoint-url", server_->endpoint()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, ClientEnv(dir), dir.String());
  }

  // The generator's sequence is fixed by the C++ standard, so the same size and seed give the same
  // bytes in every run. Each byte is the low part of one 32-bit output.
  static std::string RandomData(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  // Signs and sends a request; the body is sent as given.
  HTTPResponse Signed(std::string method, std::string path, std::string query,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body,
                      std::string payload_hash, auth::Credentials creds = {kAccessKey, kSecretKey},
                      std::chrono::system_clock::time_point t = std::chrono::system_clock::now(),
                      bool shut_write = false, std::string raw_body_override = "") {
    // The host header is added before signing because the signature must cover it. No
    // content-length is added: a caller that sends a body has to put it in headers. An empty
    // raw_body_override means that body itself is sent, so the override cannot be used to send
    // nothing.
    auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.raw_query = query;
    req.headers = std::move(headers);
    req.headers.emplace_back("host", "127.0.0.1:" + std::to_string(server_->port()));
    auth::SignRequest(req, creds, "us-east-1", t, payload_hash);
    return Send(req, raw_body_override.empty() ? body : raw_body_override, shut_write);
  }

  HTTPResponse Send(const auth::Request& req, const std::string& body, bool shut_write = false) {
    std::string wire = req.method + " " + req.raw_path +
                       (req.raw_query.empty() ? "" : "?" + req.raw_query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) wire += k + ": " + v + "\r\n";
    // Added after signing and so not part of the signature. It makes the server close the
    // connection after its answer, which ends RawExchange's reading when the answer carries no
    // Content-Length.
    wire += "connection: close\r\n\r\n";
    wire += body;
    return RawExchange(server_->port(), wire, shut_write);
  }

  // True when a plain signed request still works.
  bool StillServes() {
    // Listing the buckets needs no bucket to exist, so this works at any point of any test.
    auto r = Signed("GET", "/", "", {}, "", std::string(auth::kEmptySHA256Hex));
    return r.status == 200;
  }

  // Static because GoogleTest makes a new fixture object for each test, while the server has to
  // outlive them.
  static inline testsupport::SuiteScoped<Server> server_;
};

// A client command exited with 0 (its output and the server's log otherwise).
#define EXPECT_EXITS_OK(result) \
  EXPECT_EQ((result).exit_code, 0) << (result).output << "\nserver log:\n" << server_->Log()

TEST_F(S3Clients, AwsCli) {
  TempDir dir;
  const std::string up = dir.String() + "/up.bin";
  const std::string big = dir.String() + "/big.bin";
  const std::string small = RandomData(1000, 1);
  // 20971520 bytes, which the CLI's default part size of 8 MiB splits into parts of 8, 8 and 4
  // MiB.
  const std::string large = RandomData(20 * 1024 * 1024, 2);
  WriteFile(up, small);
  WriteFile(big, large);

  EXPECT_EXITS_OK(Aws(dir, {"s3", "mb", "s3://awscli-bucket"}));
  auto ls = Aws(dir, {"s3", "ls"});
  EXPECT_EXITS_OK(ls);
  EXPECT_NE(ls.output.find("awscli-bucket"), std::string::npos) << ls.output;

  EXPECT_EXITS_OK(Aws(dir, {"s3", "cp", up, "s3://awscli-bucket/dir/small.bin"}));
  // 20 MiB goes up as a multipart upload with parts in parallel.
  EXPECT_EXITS_OK(Aws(dir, {"s3", "cp", big, "s3://awscli-bucket/big.bin"}));
  ls = Aws(dir, {"s3", "ls", "--recursive", "s3://awscli-bucket"});
  EXPECT_EXITS_OK(ls);
  EXPECT_NE(ls.output.find("dir/small.bin"), std::string::npos) << ls.output;
  // The listing prints the size right before the key, so "20971520 big.bin" ties the size to this
  // object and not to another line.
  EXPECT_NE(ls.output.find(std::to_string(large.size()) + " big.bin"), std::string::npos)
      << ls.output;

  EXPECT_EXITS_OK(
      Aws(dir, {"s3", "cp", "s3://awscli-bucket/dir/small.bin", dir.String() + "/small.down"}));
  // Compared inside EXPECT_TRUE, here and for the other large contents, so that a failure does not
  // print the binary data.
  EXPECT_TRUE(ReadFile(dir.String() + "/small.down") == small) << "the download differs";
  EXPECT_EXITS_OK(Aws(dir, {"s3", "cp", "s3://awscli-bucket/big.bin", dir.String() + "/big.down"}));
  EXPECT_TRUE(ReadFile(dir.String() + "/big.down") == large) << "the 20 MiB download differs";

  auto head = Aws(dir, {"s3api", "head-object", "--bucket", "awscli-bucket", "--key", "big.bin"});
  EXPECT_EXITS_OK(head);
  EXPECT_NE(head.output.find(std::to_string(large.size())), std::string::npos) << head.output;

  // A presigned URL fetched without any credentials.
  auto presign =
      Aws(dir, {"s3", "presign", "s3://awscli-bucket/dir/small.bin", "--expires-in", "300"});
  EXPECT_EXITS_OK(presign);
  // The command's output ends in a line break, which must not get into the request line.
  std::string url = presign.output.substr(0, presign.output.find_first_of("\r\n"));
  auto pos = url.find("/awscli-bucket/");
  ASSERT_NE(pos, std::string::npos) << url;
  // The URL has the bucket in its path, so everything from there on, including the signature in
  // the query, is the request target.
  std::string target = url.substr(pos);
  // The host header has to repeat the address and port of the URL, since a Signature Version 4 URL
  // signs its host.
  auto got = RawExchange(server_->port(), "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" +
                                              std::to_string(server_->port()) +
                                              "\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body == small) << "the presigned download differs";

  EXPECT_EXITS_OK(Aws(dir, {"s3", "rm", "s3://awscli-bucket/dir/small.bin"}));
  // A successful delete command alone would not show that the object is gone; asking for it again
  // must fail.
  EXPECT_NE(
      Aws(dir, {"s3api", "head-object", "--bucket", "awscli-bucket", "--key", "dir/small.bin"})
          .exit_code,
      0);
  // big.bin is still in the bucket at this point. The order matters: only after the next delete
  // may the same command succeed.
  auto rb = Aws(dir, {"s3", "rb", "s3://awscli-bucket"});
  EXPECT_NE(rb.exit_code, 0) << "a bucket with an object must not be removed";
  EXPECT_EXITS_OK(Aws(dir, {"s3", "rm", "s3://awscli-bucket/big.bin"}));
  EXPECT_EXITS_OK(Aws(dir, {"s3", "rb", "s3://awscli-bucket"}));
  ls = Aws(dir, {"s3", "ls"});
  EXPECT_EQ(ls.output.find("awscli-bucket"), std::string::npos) << ls.output;
}

TEST_F(S3Clients, Boto3) {
  TempDir dir;
  // The checks themselves are in the script. Here only its exit status counts, and its output is
  // printed when that is not 0.
  auto r =
      RunCommand({"python3", NYRDA_S3CLIENTS_DIR "/boto3_suite.py"}, ClientEnv(dir), dir.String());
  EXPECT_EXITS_OK(r);
}

// Over HTTPS boto3 sends checksummed uploads as aws-chunked bodies with an
// unsigned trailer; a second fixture serves TLS from its certificate directory.
TEST_F(S3Clients, Boto3OverTLS) {
  TempDir dir;
  Server tls(NYRDA_S3MEMD_PATH, kAccessKey, kSecretKey);
  // This only switches endpoint() to https. What the server speaks depends on the certificate
  // directory filled below, so the two have to go together.
  tls.set_tls(true);
  std::string certs = tls.config_dir() + "/certs";
  // The certificate has to be in place before Start, and the configuration directory does not
  // exist yet.
  fs::create_directories(certs);
  ASSERT_TRUE(WriteSelfSignedCertificate(certs + "/public.crt", certs + "/private.key"));
  std::string why;
  // Start waits for a plain TCP connection, without a TLS handshake, so it works the same for this
  // server.
  ASSERT_TRUE(tls.Start(&why)) << why;
  auto env = ClientEnv(dir);
  env["S3_ENDPOINT"] = tls.endpoint();
  // The certificate is self-signed and therefore serves as its own authority.
  env["S3_CA_BUNDLE"] = certs + "/public.crt";
  auto r = RunCommand({"python3", NYRDA_S3CLIENTS_DIR "/boto3_tls.py"}, env, dir.String());
  // Written out instead of using EXPECT_EXITS_OK, which would print the log of the shared server.
  EXPECT_EQ(r.exit_code, 0) << r.output << "\nserver log:\n" << tls.Log();
  EXPECT_EQ(tls.Stop(), 0) << tls.Log();
}

// Against a layer that gives no ETags (as the gateway's records carry none):
// aws, boto3 and rclone upload in parts, complete with the empty part ETags
// they were given and read back what they wrote; s3cmd refuses such answers.
TEST_F(S3Clients, ClientsWithoutETags) {
  TempDir dir;
  Server bare(NYRDA_S3MEMD_PATH, kAccessKey, kSecretKey);
  // Start copies these variables into the child's environment, so they have to be set before it.
  bare.set_env("NYRDA_S3MEM_NO_ETAGS", "1");
  std::string why;
  ASSERT_TRUE(bare.Start(&why)) << why;
  // The variables still name the shared server until S3_ENDPOINT is replaced; the two servers have
  // the same keys.
  auto env = ClientEnv(dir);
  env["S3_ENDPOINT"] = bare.endpoint();
  auto run = [&](std::vector<std::string> argv) { return RunCommand(argv, env, dir.String()); };
// The same check as EXPECT_EXITS_OK with the log of this test's server; undefined again at the end
// of the test.
#define EXPECT_RUNS(result) \
  EXPECT_EQ((result).exit_code, 0) << (result).output << "\nserver log:\n" << bare.Log()
  // 17825797 bytes. Parts of 5 MiB, as set for s3cmd and rclone below, give three full ones and a
  // last one of 2 MiB and 5 bytes; the CLI's 8 MiB parts give two full ones and a rest. The odd 5
  // bytes keep the last part off any round size.
  const std::string large = RandomData(17 * 1024 * 1024 + 5, 11);
  WriteFile(dir.String() + "/big.bin", large);

  EXPECT_RUNS(run({"python3", NYRDA_S3CLIENTS_DIR "/boto3_no_etags.py"}));

  auto aws = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"aws", "--endpoint-url", bare.endpoint()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  EXPECT_RUNS(aws({"s3", "mb", "s3://no-etags-aws"}));
  EXPECT_RUNS(aws({"s3", "cp", dir.String() + "/big.bin", "s3://no-etags-aws/big.bin"}));
  EXPECT_RUNS(aws({"s3", "cp", "s3://no-etags-aws/big.bin", dir.String() + "/aws.down"}));
  EXPECT_TRUE(ReadFile(dir.String() + "/aws.down") == large) << "aws: the download differs";
  auto head = aws({"s3api", "head-object", "--bucket", "no-etags-aws", "--key", "big.bin"});
  EXPECT_RUNS(head);
  // Unescaped, the text looked for is "ETag": "\"\"", which is JSON for a tag of two quote
  // characters with nothing between them.
  EXPECT_NE(head.output.find("\"ETag\": \"\\\"\\\"\""), std::string::npos) << head.output;
  // The empty tag must also work as a condition: If-Match with the very value the server gave has
  // to match.
  EXPECT_RUNS(aws({"s3api", "get-object", "--bucket", "no-etags-aws", "--key", "big.bin",
                   "--if-match", "\"\"", dir.String() + "/aws.cond"}));

  std::string cfg = dir.String() + "/s3cfg";
  std::string hostport = "127.0.0.1:" + std::to_string(bare.port());
  WriteFile(cfg, "[default]\naccess_key = " + std::string(kAccessKey) + "\nsecret_key = " +
                     kSecretKey + "\nhost_base = " + hostport + "\nhost_bucket = " + hostport +
                     "\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
                     "multipart_chunk_size_mb = 5\nmax_retries = 1\nretry_delay = 0\n");
  auto s3cmd = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"s3cmd", "-c", cfg, "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  EXPECT_RUNS(s3cmd({"mb", "s3://no-etags-s3cmd"}));
  // s3cmd checks the ETag of every PUT and part answer against the MD5 of
  // what it sent (only multipart ETags, with their "-", are let pass), and
  // gives up after its retries: its uploads need a layer with MD5 ETags.
  for (std::vector<std::string> put :
       {std::vector<std::string>{"put"}, std::vector<std::string>{"put", "--disable-multipart"}}) {
    put.push_back(dir.String() + "/big.bin");
    put.push_back("s3://no-etags-s3cmd/big.bin");
    auto refused = s3cmd(put);
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    // The message matters as much as the exit status: a server that is down would also make the
    // command fail, but not for this reason.
    EXPECT_NE(refused.output.find("MD5 Sums don't match"), std::string::npos) << refused.output;
  }
  // Reading works (the object was stored; only the client's check failed).
  EXPECT_RUNS(s3cmd({"get", "s3://no-etags-s3cmd/big.bin", dir.String() + "/s3cmd.down"}));
  EXPECT_TRUE(ReadFile(dir.String() + "/s3cmd.down") == large) << "s3cmd: the download differs";

  // force_path_style keeps the bucket in the path, as an IP address as endpoint requires.
  WriteFile(dir.String() + "/rclone.conf",
            "[mem]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = " +
                std::string(kAccessKey) + "\nsecret_access_key = " + kSecretKey + "\nendpoint = " +
                bare.endpoint() + "\nregion = us-east-1\nforce_path_style = true\n");
  auto rclone = [&](std::vector<std::string> args) {
    // One try at each level, so that the first failure is reported and not hidden by a retry. The
    // cutoff of 5M makes the 17 MiB file a multipart upload, which by rclone's default cutoff it
    // would not be.
    std::vector<std::string> argv = {"rclone",
                                     "--config",
                                     dir.String() + "/rclone.conf",
                                     "--retries",
                                     "1",
                                     "--low-level-retries",
                                     "1",
                                     "--s3-upload-cutoff",
                                     "5M",
                                     "--s3-chunk-size",
                                     "5M"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  EXPECT_RUNS(rclone({"mkdir", "mem:no-etags-rclone"}));
  EXPECT_RUNS(rclone({"copyto", dir.String() + "/big.bin", "mem:no-etags-rclone/big.bin"}));
  EXPECT_RUNS(rclone({"check", dir.String() + "/big.bin", "mem:no-etags-rclone/"}));
  EXPECT_RUNS(rclone({"copyto", "mem:no-etags-rclone/big.bin", dir.String() + "/rclone.down"}));
  EXPECT_TRUE(ReadFile(dir.String() + "/rclone.down") == large) << "rclone: the download differs";
#undef EXPECT_RUNS
  EXPECT_EQ(bare.Stop(), 0) << bare.Log();
}

// Against a layer whose part requests wait for the lower part numbers (as the
// gateway's streaming multipart upload does), the parallel part uploads of
// awscli must still complete: no request may starve another.
TEST_F(S3Clients, AwsCliOrderedParts) {
  TempDir dir;
  Server ordered(NYRDA_S3MEMD_PATH, kAccessKey, kSecretKey);
  ordered.set_env("NYRDA_S3MEM_ORDERED_PARTS", "1");
  std::string why;
  ASSERT_TRUE(ordered.Start(&why)) << why;
  // Makes sure that the mode is really on. If the variable had no effect, the uploads below would
  // pass without any part waiting.
  EXPECT_NE(ordered.Log().find("part requests wait"), std::string::npos) << ordered.Log();
  // 41943043 bytes: five full parts of 8 MiB and a last one of 3 bytes.
  const std::string large = RandomData(40 * 1024 * 1024 + 3, 9);
  WriteFile(dir.String() + "/big.bin", large);
  auto aws = [&](std::vector<std::string> args) {
    // The endpoint on the command line decides where aws connects, so ClientEnv can stay as it is
    // although its S3_ENDPOINT names the shared server.
    std::vector<std::string> argv = {"aws", "--endpoint-url", ordered.endpoint()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, ClientEnv(dir), dir.String());
  };
  auto mb = aws({"s3", "mb", "s3://ordered"});
  EXPECT_EQ(mb.exit_code, 0) << mb.output << ordered.Log();
  // 40 MiB in 8 MiB parts: five part requests at once, four of them waiting.
  auto up = aws({"s3", "cp", dir.String() + "/big.bin", "s3://ordered/big.bin"});
  EXPECT_EQ(up.exit_code, 0) << up.output << ordered.Log();
  auto down = aws({"s3", "cp", "s3://ordered/big.bin", dir.String() + "/big.down"});
  EXPECT_EQ(down.exit_code, 0) << down.output << ordered.Log();
  EXPECT_TRUE(ReadFile(dir.String() + "/big.down") == large) << "the download differs";
  // Stopping with status 0 also shows that no part request was left waiting long enough to hold up
  // the end.
  EXPECT_EQ(ordered.Stop(), 0) << ordered.Log();
}

// The framework keeps its configuration file and certificate directory in
// --config-dir, owner-only, and never writes the keys there.
TEST_F(S3Clients, ConfigDirectoryHoldsNoSecrets) {
  const std::string dir = server_->config_dir();
  // An assertion that ends the test: ReadFile gives "" for a missing file, and the two searches
  // below would then find nothing and pass.
  ASSERT_TRUE(fs::is_regular_file(dir + "/config.json"));
  EXPECT_TRUE(fs::is_directory(dir + "/certs"));
  // The mask keeps the nine permission bits and drops special bits such as set-group-ID. What is
  // left must be exactly 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string config = ReadFile(dir + "/config.json");
  EXPECT_EQ(config.find(kSecretKey), std::string::npos) << config;
  EXPECT_EQ(config.find(kAccessKey), std::string::npos) << config;
}

// A part request that waits for a part that never comes must not keep the
// server from ending on SIGTERM.
TEST_F(S3Clients, StopEndsWithAPartRequestWaitingForEver) {
  Server ordered(NYRDA_S3MEMD_PATH, kAccessKey, kSecretKey);
  ordered.set_env("NYRDA_S3MEM_ORDERED_PARTS", "1");
  std::string why;
  ASSERT_TRUE(ordered.Start(&why)) << why;
  // Signed and Send talk to the shared server, so this builds the whole request text for the
  // server of this test. The body is declared as UNSIGNED-PAYLOAD, which saves hashing it;
  // content-length is added before signing and so is covered.
  auto wire = [&](const std::string& method, const std::string& path, const std::string& query,
                  const std::string& body) {
    auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.raw_query = query;
    req.headers.emplace_back("host", "127.0.0.1:" + std::to_string(ordered.port()));
    req.headers.emplace_back("content-length", std::to_string(body.size()));
    auth::SignRequest(req, {kAccessKey, kSecretKey}, "us-east-1", std::chrono::system_clock::now(),
                      "UNSIGNED-PAYLOAD");
    std::string w = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) w += k + ": " + v + "\r\n";
    return w + "connection: close\r\n\r\n" + body;
  };
  // Creates the bucket; without it the upload below could not be started.
  ASSERT_EQ(RawExchange(ordered.port(), wire("PUT", "/waiting", "", "")).status, 200);
  auto init = RawExchange(ordered.port(), wire("POST", "/waiting/obj", "uploads", ""));
  ASSERT_EQ(init.status, 200) << init.body;
  auto a = init.body.find("<UploadId>"), b = init.body.find("</UploadId>");
  ASSERT_NE(a, std::string::npos);
  // 10 is the length of "<UploadId>", so the id is what lies between the two tags.
  std::string id = init.body.substr(a + 10, b - a - 10);
  // Part 2 waits for part 1, which is never sent.
  HTTPResponse part2;
  // Needs a thread of its own because the exchange blocks until the server goes away. part2 and
  // the server are declared earlier and so outlive the thread: std::jthread joins in its
  // destructor, also when the test is left early. part2 must not be read before the join.
  std::jthread sender([&] {
    part2 = RawExchange(ordered.port(),
                        wire("PUT", "/waiting/obj", "partNumber=2&uploadId=" + id, "second part"));
  });
  // The server logs the part request once it waits for part 1.
  for (int i = 0;
       i < 600 && ordered.Log().find("part 2 waits for lower parts") == std::string::npos; i++) {
    // Polls the log for up to about 30 seconds (600 rounds of 50 ms). Stopping earlier could hit
    // the server before the request has arrived, and then nothing would be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ordered.Log().find("part 2 waits for lower parts"), std::string::npos) << ordered.Log();
  EXPECT_EQ(ordered.Stop(), 0) << ordered.Log();  // not killed after the harness's wait
  // Shows that the server ended with the request still open, and not because the request had
  // finished by itself.
  EXPECT_NE(ordered.Log().find("requests still running"), std::string::npos) << ordered.Log();
  // Has to come after Stop: the exchange ends when the server closes the connection. Joining first
  // would only wait until the receive timeout of RawExchange runs out.
  sender.join();
  EXPECT_EQ(part2.status, 0);  // the connection ended without an answer
}

// Fills a directory tree with files of several sizes.
void MakeTree(const std::string& root) {
  // Creates the root and sub as well, since create_directories makes all missing parents.
  fs::create_directories(root + "/sub/deeper");
  WriteFile(root + "/a.txt", "alpha\n");
  // An empty file tests an upload with no body, and the name with spaces below tests the encoding
  // of keys in paths and listings.
  WriteFile(root + "/empty", "");
  WriteFile(root + "/sub/b.bin", std::string(300000, 'b'));
  WriteFile(root + "/sub/deeper/c with space.txt", "gamma");
  std::mt19937 rng(7);
  // 17 MiB is above s3cmd's default part size of 15 MB, so s3cmd sends this file in two parts. The
  // fixed seed above gives the same content in every run.
  std::string big(17 * 1024 * 1024, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(root + "/sub/big.bin", big);
}

// Compares two trees file by file.
::testing::AssertionResult SameTree(const std::string& a, const std::string& b) {
  // Goes through a's regular files and wants each one in b with the same bytes. Directories are
  // passed over, since an object store keeps only keys and an empty directory would not survive
  // the way there and back.
  size_t count = 0;
  for (auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), a);
    if (!fs::exists(fs::path(b) / rel)) return ::testing::AssertionFailure() << rel << " missing";
    if (ReadFile(e.path().string()) != ReadFile((fs::path(b) / rel).string()))
      return ::testing::AssertionFailure() << rel << " differs";
    ++count;
  }
  // At this point all of a's files are known to be in b, so equal counts mean that b has no
  // further ones.
  size_t other = 0;
  for (auto& e : fs::recursive_directory_iterator(b))
    if (e.is_regular_file()) ++other;
  if (other != count) return ::testing::AssertionFailure() << "file counts differ";
  return ::testing::AssertionSuccess();
}

TEST_F(S3Clients, S3cmd) {
  TempDir dir;
  std::string cfg = dir.String() + "/s3cfg";
  std::string hostport = "127.0.0.1:" + std::to_string(server_->port());
  // As an IP address cannot take the bucket as a subdomain, host_bucket repeats host_base and the
  // bucket goes into the path.
  WriteFile(cfg, "[default]\naccess_key = " + std::string(kAccessKey) + "\nsecret_key = " +
                     kSecretKey + "\nhost_base = " + hostport + "\nhost_bucket = " + hostport +
                     "\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
                     "check_ssl_certificate = False\nguess_mime_type = True\n");
  auto s3cmd = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"s3cmd", "-c", cfg, "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, ClientEnv(dir), dir.String());
  };
  std::string src = dir.String() + "/src", back = dir.String() + "/back";
  MakeTree(src);
  EXPECT_EXITS_OK(s3cmd({"mb", "s3://s3cmd-bucket"}));
  // The slash at the end of the source means its contents, so the keys start with tree/ and not
  // with tree/src/.
  EXPECT_EXITS_OK(s3cmd({"sync", src + "/", "s3://s3cmd-bucket/tree/"}));
  auto ls = s3cmd({"ls", "--recursive", "s3://s3cmd-bucket"});
  EXPECT_EXITS_OK(ls);
  EXPECT_NE(ls.output.find("tree/sub/deeper/c with space.txt"), std::string::npos) << ls.output;
  fs::create_directories(back);
  EXPECT_EXITS_OK(s3cmd({"sync", "s3://s3cmd-bucket/tree/", back + "/"}));
  EXPECT_TRUE(SameTree(src, back));
  // The same client with Signature Version 2.
  std::string cfg2 = dir.String() + "/s3cfg-v2";
  std::string text = ReadFile(cfg);
  // 20 is the length of "signature_v2 = False". The text must match the line written into cfg
  // above: if it is not found, replace throws std::out_of_range and the test fails.
  text.replace(text.find("signature_v2 = False"), 20, "signature_v2 = True");
  WriteFile(cfg2, text);
  // Called directly because the s3cmd lambda always uses cfg, the Version 4 configuration.
  auto v2 = RunCommand(
      {"s3cmd", "-c", cfg2, "--no-progress", "put", src + "/a.txt", "s3://s3cmd-bucket/v2/a.txt"},
      ClientEnv(dir), dir.String());
  EXPECT_EXITS_OK(v2);
  v2 = RunCommand({"s3cmd", "-c", cfg2, "--no-progress", "get", "s3://s3cmd-bucket/v2/a.txt",
                   dir.String() + "/v2.txt"},
                  ClientEnv(dir), dir.String());
  EXPECT_EXITS_OK(v2);
  EXPECT_EQ(ReadFile(dir.String() + "/v2.txt"), "alpha\n");
  // The bucket has to be emptied before rb can remove it, and s3cmd wants --force before it
  // deletes everything in a bucket.
  EXPECT_EXITS_OK(s3cmd({"del", "--recursive", "--force", "s3://s3cmd-bucket"}));
  EXPECT_EXITS_OK(s3cmd({"rb", "s3://s3cmd-bucket"}));
}

TEST_F(S3Clients, Rclone) {
  TempDir dir;
  WriteFile(dir.String() + "/rclone.conf",
            "[mem]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = " +
                std::string(kAccessKey) + "\nsecret_access_key = " + kSecretKey + "\nendpoint = " +
                server_->endpoint() + "\nregion = us-east-1\nforce_path_style = true\n");
  auto rclone = [&](std::vector<std::string> args) {
    // One try at each level, so a request that fails once fails the test.
    std::vector<std::string> argv = {"rclone",    "--config", dir.String() + "/rclone.conf",
                                     "--retries", "1",        "--low-level-retries",
                                     "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, ClientEnv(dir), dir.String());
  };
  std::string src = dir.String() + "/src", back = dir.String() + "/back";
  MakeTree(src);
  EXPECT_EXITS_OK(rclone({"mkdir", "mem:rclone-bucket"}));
  EXPECT_EXITS_OK(rclone({"sync", src, "mem:rclone-bucket/tree"}));
  // Compares the source with the bucket before anything is downloaded, which tells a bad upload
  // from a bad download in the step after it.
  EXPECT_EXITS_OK(rclone({"check", src, "mem:rclone-bucket/tree"}));
  EXPECT_EXITS_OK(rclone({"sync", "mem:rclone-bucket/tree", back}));
  EXPECT_TRUE(SameTree(src, back));
  // A change on one side syncs as an update and a deletion.
  WriteFile(src + "/a.txt", "changed\n");
  // sync makes the target equal to the source, so b.bin has to vanish from the bucket and then
  // from back. A copy left behind in back would make SameTree's file counts differ.
  fs::remove(src + "/sub/b.bin");
  EXPECT_EXITS_OK(rclone({"sync", src, "mem:rclone-bucket/tree"}));
  EXPECT_EXITS_OK(rclone({"sync", "mem:rclone-bucket/tree", back}));
  EXPECT_TRUE(SameTree(src, back));
  // Unlike the other clients' rb, purge removes the bucket together with its contents.
  EXPECT_EXITS_OK(rclone({"purge", "mem:rclone-bucket"}));
}

// ---- Bad requests: each gets S3's error answer, and the server keeps serving.

class BadRequests : public S3Clients {
 protected:
  void SetUp() override {
    S3Clients::SetUp();
    // The bucket is created by whichever test runs first, so each test can also run alone. The
    // flag is set only after success; after a failure the next test tries again.
    if (!made_) {
      auto r = Signed("PUT", "/bad-bucket", "", {{"content-length", "0"}}, "",
                      std::string(auth::kEmptySHA256Hex));
      ASSERT_EQ(r.status, 200) << r.body;
      made_ = true;
    }
  }
  // Checks the status and the code in the XML, then that a good request still gets through. Not
  // for HEAD answers, which have no body to take the code from.
  void ExpectError(const HTTPResponse& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(ErrorCode(r.body), code) << r.body;
    EXPECT_TRUE(StillServes());
  }
  HTTPResponse GetObject(const std::string& key) {
    return Signed("GET", "/bad-bucket/" + key, "", {}, "", std::string(auth::kEmptySHA256Hex));
  }
  // Static for the same reason as the server: the fixture object is new for each test, the bucket
  // is not.
  static inline bool made_ = false;
};

TEST_F(BadRequests, WrongSecret) {
  auto r =
      Signed("GET", "/", "", {}, "", std::string(auth::kEmptySHA256Hex), {kAccessKey, "wrong"});
  ExpectError(r, 403, "SignatureDoesNotMatch");
  // Here the secret is right and the key id unknown. The two mistakes have to give different
  // codes.
  r = Signed("GET", "/", "", {}, "", std::string(auth::kEmptySHA256Hex), {"nobody", kSecretKey});
  ExpectError(r, 403, "InvalidAccessKeyId");
}

TEST_F(BadRequests, UnsignedAmzHeader) {
  // A copy source added on the way, outside the signature, must not turn a
  // plain upload into a copy.
  auth::Request req;
  req.method = "PUT";
  req.raw_path = "/bad-bucket/injected";
  req.headers = {{"host", "127.0.0.1:" + std::to_string(server_->port())}, {"content-length", "1"}};
  auth::SignRequest(req, {kAccessKey, kSecretKey}, "us-east-1", std::chrono::system_clock::now(),
                    encoding::HexEncode(auth::SHA256("x")));
  // The order is the point of the test: a header added after SignRequest is missing from the list
  // of signed headers. Added before it, this would be an ordinary signed copy request.
  req.headers.emplace_back("x-amz-copy-source", "/bad-bucket/ranged");
  ExpectError(Send(req, "x"), 403, "AccessDenied");
  // The refusal must have stored nothing under the key, neither the body "x" nor a copy.
  EXPECT_EQ(ErrorCode(GetObject("injected").body), "NoSuchKey");
}

TEST_F(BadRequests, RefusedBeforeContinue) {
  // A client waiting for "100 Continue" with a bad signature is refused on
  // the head alone; it never has to send the body.
  auth::Request req;
  req.method = "PUT";
  req.raw_path = "/bad-bucket/continued";
  req.headers = {{"host", "127.0.0.1:" + std::to_string(server_->port())},
                 {"content-length", "1000000"},
                 {"expect", "100-continue"}};
  auth::SignRequest(req, {kAccessKey, "wrong secret"}, "us-east-1",
                    std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
  // None of the announced 1000000 bytes is sent and the connection stays open for writing. An
  // answer can therefore only come if the server does not wait for the body.
  auto r = Send(req, "");
  EXPECT_FALSE(r.saw_continue);
  ExpectError(r, 403, "SignatureDoesNotMatch");
}

TEST_F(BadRequests, Anonymous) {
  // Without an Authorization header or a signature in the query the request counts as anonymous,
  // and the bucket grants such requests nothing.
  auto r = RawExchange(server_->port(),
                       "GET /bad-bucket HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  ExpectError(r, 403, "AccessDenied");
}

TEST_F(BadRequests, SkewedDate) {
  // S3 allows 15 minutes between the request's date and the server's clock. At 20 minutes the
  // request is refused although its signature is correct.
  auto r =
      Signed("GET", "/", "", {}, "", std::string(auth::kEmptySHA256Hex), {kAccessKey, kSecretKey},
             std::chrono::system_clock::now() - std::chrono::minutes(20));
  ExpectError(r, 403, "RequestTimeTooSkewed");
}

TEST_F(BadRequests, ExpiredPresignedURL) {
  auth::Request req;
  req.method = "GET";
  req.raw_path = "/bad-bucket/any";
  req.headers = {{"host", "127.0.0.1:" + std::to_string(server_->port())}};
  // Signed ten minutes ago for 60 seconds, so it ran out nine minutes ago. The object does not
  // exist either; the expected 403 instead of 404 shows that the expiry is judged before the key
  // is looked up.
  auth::PresignRequest(req, {kAccessKey, kSecretKey}, "us-east-1",
                       std::chrono::system_clock::now() - std::chrono::minutes(10),
                       std::chrono::seconds(60));
  ExpectError(Send(req, ""), 403, "AccessDenied");
}

TEST_F(BadRequests, PayloadHashMismatchStoresNothing) {
  std::string body = "the body";
  // The signature is valid, because it covers the declared hash and not the body. The mismatch can
  // only show once the body has been read, so the upload has already begun and must be dropped.
  auto r = Signed("PUT", "/bad-bucket/hash", "", {{"content-length", std::to_string(body.size())}},
                  body, encoding::HexEncode(auth::SHA256("another body")));
  ExpectError(r, 400, "XAmzContentSHA256Mismatch");
  EXPECT_EQ(ErrorCode(GetObject("hash").body), "NoSuchKey");
}

TEST_F(BadRequests, TruncatedBodyStoresNothing) {
  // 50 of the announced 100 bytes. Closing the sending side tells the server that no more will
  // come; otherwise it would go on waiting for the rest.
  std::string body(50, 'x');
  auto r = Signed("PUT", "/bad-bucket/truncated", "", {{"content-length", "100"}}, body,
                  "UNSIGNED-PAYLOAD", {kAccessKey, kSecretKey}, std::chrono::system_clock::now(),
                  /*shut_write=*/true);
  // The client went away half way: an IncompleteBody answer, or no answer at all.
  if (r.status != 0) {
    EXPECT_EQ(ErrorCode(r.body), "IncompleteBody") << r.body;
  }
  // ExpectError cannot be used here, since it wants a status and a missing answer is allowed.
  EXPECT_TRUE(StillServes());
  EXPECT_EQ(ErrorCode(GetObject("truncated").body), "NoSuchKey");
}

// An aws-chunked upload signed chunk by chunk.
std::string ChunkedBody(const auth::Verified& v, const std::string& payload, size_t chunk,
                        int tamper_at) {
  // Each chunk's signature is computed over the one before it, and the first over the signature of
  // the request head. A body therefore fits only the very request that v was verified from.
  std::string out, prev = v.seed_signature;
  int index = 0;
  auto add = [&](std::string_view data) {
    prev = auth::ChunkSignature(v.signing_key, v.amz_date, v.scope, prev, data);
    out += fmt::format("{:x};chunk-signature={}\r\n", data.size(), prev);
    std::string d(data);
    // The byte is flipped after signing, so the chunk keeps its size and signature but no longer
    // matches them. With tamper_at -1 no index is equal and the body stays correct.
    if (index++ == tamper_at && !d.empty()) d[0] ^= 1;
    out += d;
    out += "\r\n";
  };
  for (size_t off = 0; off < payload.size(); off += chunk)
    add(std::string_view(payload).substr(off, chunk));
  // The empty chunk marks the end and is signed like the others; without it the stream would be
  // incomplete.
  add("");
  return out;
}

TEST_F(BadRequests, StreamingChunkSignatures) {
  std::string payload = RandomData(200000, 3);
  // 200000 bytes in chunks of 65536 make three full chunks and one of 3392, then the empty one.
  // Index 1 damages the second chunk, so the server has already accepted a good one when it meets
  // the bad one.
  for (int tamper : {-1, 1}) {
    std::string key = tamper < 0 ? "chunked-good" : "chunked-tampered";
    auth::Request req;
    req.method = "PUT";
    req.raw_path = "/bad-bucket/" + key;
    // The good one says its object is gzip-encoded besides.
    req.headers = {{"host", "127.0.0.1:" + std::to_string(server_->port())},
                   {"content-encoding", tamper < 0 ? "aws-chunked,gzip" : "aws-chunked"},
                   {"x-amz-decoded-content-length", std::to_string(payload.size())}};
    // Taken once and used for all signing and checking, so that the date in both signatures is the
    // same.
    auto now = std::chrono::system_clock::now();
    // The encoded length depends only on the chunk sizes; sign with it.
    auth::Request probe = req;
    auth::SignRequest(probe, {kAccessKey, kSecretKey}, "us-east-1", now,
                      "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    // Authenticating locally gives the signing key, the scope and the head's signature, which
    // ChunkedBody needs.
    auto pv = auth::Authenticate(probe, {kAccessKey, kSecretKey}, now);
    ASSERT_OK(pv);
    // Each chunk adds its size in hex, 17 characters of ";chunk-signature=", a signature of 64 and
    // two line ends. A full one takes 5+17+64+2+65536+2 = 65626 bytes, the last data chunk 3480
    // and the empty one 86, in all 200444.
    size_t encoded = ChunkedBody(*pv, payload, 65536, -1).size();
    req.headers.emplace_back("content-length", std::to_string(encoded));
    auth::SignRequest(req, {kAccessKey, kSecretKey}, "us-east-1", now,
                      "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    // The added content-length is signed too, which changes the head's signature. The chunks must
    // be chained to this one; the probe's would be refused.
    auto v = auth::Authenticate(req, {kAccessKey, kSecretKey}, now);
    ASSERT_OK(v);
    auto r = Send(req, ChunkedBody(*v, payload, 65536, tamper));
    if (tamper < 0) {
      EXPECT_EQ(r.status, 200) << r.body;
      auto g = GetObject(key);
      EXPECT_EQ(g.status, 200);
      EXPECT_TRUE(g.body == payload) << "the decoded object differs";
      // aws-chunked describes only the transfer and is taken off; the object keeps the coding that
      // belongs to its content.
      EXPECT_EQ(g.Header("content-encoding"), "gzip");
    } else {
      ExpectError(r, 403, "SignatureDoesNotMatch");
      // The first chunk was good, but nothing of the upload may remain.
      EXPECT_EQ(ErrorCode(GetObject(key).body), "NoSuchKey");
    }
  }
}

TEST_F(BadRequests, UnsignedTrailerChecksum) {
  std::string payload = RandomData(100000, 4);
  auto crc = auth::NewChecksum(auth::ChecksumAlgorithm::kCRC32);
  crc->Update(io::AsBytes(payload));
  std::string good = encoding::Base64StdEncode(encoding::AsBytes(crc->Final()));
  // The length is given because the literal alone would end at its first zero byte and make an
  // empty string. Four bytes are the right size for a CRC-32, so the value is refused for not
  // matching and not for its form.
  std::string bad = encoding::Base64StdEncode(encoding::AsBytes(std::string("\0\0\0\0", 4)));
  for (const std::string& value : {good, bad}) {
    std::string key = value == good ? "trailer-good" : "trailer-bad";
    std::string body;
    // 100000 bytes make a chunk of 65536 ("10000" in hex) and one of 34464 ("86a0"). Size lines
    // carry no signature in this mode.
    for (size_t off = 0; off < payload.size(); off += 65536) {
      std::string_view piece = std::string_view(payload).substr(off, 65536);
      body += fmt::format("{:x}\r\n", piece.size());
      body += piece;
      body += "\r\n";
    }
    // The trailer follows the size line of the empty chunk directly, and an empty line ends the
    // body. The checksum is known to the server only now, after all the data.
    body += "0\r\nx-amz-checksum-crc32:" + value + "\r\n\r\n";
    auto r = Signed("PUT", "/bad-bucket/" + key, "",
                    {{"content-encoding", "aws-chunked"},
                     {"x-amz-decoded-content-length", std::to_string(payload.size())},
                     {"x-amz-trailer", "x-amz-checksum-crc32"},
                     {"content-length", std::to_string(body.size())}},
                    body, "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
    if (value == good) {
      EXPECT_EQ(r.status, 200) << r.body;
      auto g = GetObject(key);
      EXPECT_TRUE(g.body == payload) << "the decoded object differs";
      // The coding named the upload's framing only.
      EXPECT_EQ(g.Header("content-encoding"), "");
    } else {
      ExpectError(r, 400, "BadDigest");
      // The checksum arrives last, so the whole object had been received by then and must still
      // not be stored.
      EXPECT_EQ(ErrorCode(GetObject(key).body), "NoSuchKey");
    }
  }
}

TEST_F(BadRequests, MalformedXML) {
  for (std::string body :
       {"<Delete><Object><Key>a</Key></Object>", "not xml at all", "<Delete><Object>"}) {
    // Both hashes are correct for the broken text, so that the request passes the integrity checks
    // and is refused for its XML alone.
    std::string md5 = encoding::Base64StdEncode(encoding::AsBytes(auth::MD5(body)));
    auto r = Signed("POST", "/bad-bucket", "delete",
                    {{"content-length", std::to_string(body.size())}, {"content-md5", md5}}, body,
                    encoding::HexEncode(auth::SHA256(body)));
    ExpectError(r, 400, "MalformedXML");
  }
  // The same for the optional body of a bucket creation: cut off in the middle, it must not be
  // taken as an absent one.
  std::string cfg = "<CreateBucketConfiguration><LocationConstraint>";
  auto r = Signed("PUT", "/bad-bucket-xml", "", {{"content-length", std::to_string(cfg.size())}},
                  cfg, encoding::HexEncode(auth::SHA256(cfg)));
  ExpectError(r, 400, "MalformedXML");
}

TEST_F(BadRequests, InvalidBucketNames) {
  // In turn: two dots together, fewer than three characters, upper case, an encoded slash inside
  // the name, dots only, and a hyphen at the start.
  for (std::string path : {"/a..b", "/ab", "/UPPER", "/bad-bucket%2Fx", "/..", "/-dash"}) {
    auto r =
        Signed("PUT", path, "", {{"content-length", "0"}}, "", std::string(auth::kEmptySHA256Hex));
    // Checked directly and not through ExpectError, so that a failure names the path.
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_EQ(ErrorCode(r.body), "InvalidBucketName") << path << ": " << r.body;
  }
  EXPECT_TRUE(StillServes());
}

TEST_F(BadRequests, MalformedHTTP) {
  for (std::string wire :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nhost: x\r\n") +
                                            "x-big: " + std::string(100000, 'a') + "\r\n\r\n"}) {
    // Closes the sending side so that the server sees the end of the input. It may answer with an
    // error or just close the connection, which gives status 0; only a success would be wrong.
    auto r = RawExchange(server_->port(), wire, true);
    if (r.status != 0) {
      EXPECT_GE(r.status, 400) << r.body;
    }
  }
  EXPECT_TRUE(StillServes());
}

TEST_F(BadRequests, InvalidRange) {
  auto put = Signed("PUT", "/bad-bucket/ranged", "", {{"content-length", "10"}}, "0123456789",
                    encoding::HexEncode(auth::SHA256("0123456789")));
  ASSERT_EQ(put.status, 200) << put.body;
  // The object's 10 bytes have the offsets 0 to 9, so a range starting at 20 lies wholly behind
  // the end. A range like 5-30 would be cut to the end and answered.
  auto r = Signed("GET", "/bad-bucket/ranged", "", {{"range", "bytes=20-30"}}, "",
                  std::string(auth::kEmptySHA256Hex));
  ExpectError(r, 416, "InvalidRange");
}

}  // namespace
}  // namespace nyrda::s3clients
