// Multipart uploads through the real S3 framework: signed HTTP requests and
// the AWS command-line client against the framework's server over the
// gateway's layer (with its logging wrapper) over the test network.
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/s3gw/logging.h"
#include "platform/digest/digest.h"
#include "platform/encoding/encoding.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/api_server.h"
#include "platform/s3/auth/sigv4.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "tests/s3clients/harness.h"
#include "tests/s3gw/fixture.h"

namespace nyrda::s3gwtest {
namespace {

using s3clients::HTTPResponse;

// The server is configured with this pair and Req signs with it, so the two must stay the same.
const s3::Credentials kCreds{"gateway-access", "gateway-secret-key-0000000000"};

// Polls the count of PartWait calls in progress, whichever upload they belong to, so parts left
// waiting by earlier steps count towards n. There is no timeout: n must count only parts that are
// bound to wait, that is, ones sent before a lower-numbered part.
void WaitPartsInside(int64_t n) {
  // Inside the stream, waiting to be read: not only arrived at the layer.
  auto& f = monitor::Package("pkg/s3gw").FuncNamed("PartWait");
  while (f.Stats().current < n) std::this_thread::yield();
}

// Content-MD5 carries the digest's bytes in base64, not its hex text.
std::string MD5Base64(const std::string& data) {
  std::string d = digest::Sum(EVP_md5(), data);
  return encoding::Base64StdEncode(std::as_bytes(std::span(d)));
}

// One network, one server and one bucket serve the whole suite, so each test keeps to its own
// keys. Requests go over real connections, and the tests judge by status, headers and body alone,
// except for WaitPartsInside, which looks at the gateway's monitor to fix the order in which parts
// arrive.
class Framework : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Segments of 1 MiB instead of the fixture's 16 KiB default; the sizes and ranges in the tests
    // below are chosen around this number.
    g_.Start([&] { return GatewayNet::Start(6, 1 << 20); });
    ASSERT_TRUE(g_.Ready());
    s3::APIConfig cfg;
    cfg.credentials = kCreds;
    server_.Start(
        [&] { return s3::APIServer::New(cfg, s3gw::LoggingLayer(g_->layer, log::NewNop())); });
    ASSERT_TRUE(server_.Ready());
    server_->Start();
    ASSERT_EQ(Req("PUT", "/multipart", "", "").status, 200);
  }
  static void TearDownTestSuite() {
    // The server may be null when set-up stopped early. It goes before the network because its
    // layer works over g_.
    if (server_.get()) server_->Stop();
    server_.Stop();
    g_.Stop();
  }
  // A failed assertion in SetUpTestSuite only leaves that function, so each test checks again
  // before it dereferences either object.
  void SetUp() override {
    ASSERT_TRUE(g_.Ready());
    ASSERT_TRUE(server_.Ready());
  }

  // Signs one request and sends it on a connection of its own. The query is used as given for both
  // the signature and the request line, so callers pass it already encoded, with "=" even after a
  // bare name such as "uploads".
  static HTTPResponse Req(const std::string& method, const std::string& path,
                          const std::string& query, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    s3::auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.raw_query = query;
    req.headers = std::move(headers);
    // Host and length must be in the list before SignRequest sees it. The payload is declared
    // unsigned, so a body that does not match its Content-MD5 still passes authentication and
    // fails later, on its digest.
    req.headers.emplace_back("host", "127.0.0.1:" + std::to_string(server_->Port()));
    req.headers.emplace_back("content-length", std::to_string(body.size()));
    s3::auth::SignRequest(req, {kCreds.access_key, kCreds.secret_key}, "us-east-1",
                          std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
    std::string wire = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) wire += k + ": " + v + "\r\n";
    wire += "connection: close\r\n\r\n" + body;
    return s3clients::RawExchange(server_->Port(), wire);
  }

  // Returns the new upload's id, or an empty string when the answer has none. EXPECT is used
  // because ASSERT cannot return from a function that gives a value.
  static std::string Begin(const std::string& key) {
    auto r = Req("POST", "/multipart/" + key, "uploads=", "");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    std::regex re("<UploadId>([^<]*)</UploadId>");
    return std::regex_search(r.body, m, re) ? m[1].str() : "";
  }
  static std::future<HTTPResponse> Part(const std::string& key, const std::string& id, int n,
                                        std::string data, std::string md5 = "") {
    // The async policy starts the request at once on its own thread, so a part can wait in the
    // gateway while the test goes on. Everything is captured by copy, since the request may
    // outlast the caller's strings. The future's destructor blocks until the request has been
    // answered.
    return std::async(std::launch::async, [=] {
      std::vector<std::pair<std::string, std::string>> h;
      if (!md5.empty()) h.emplace_back("content-md5", md5);
      return Req("PUT", "/multipart/" + key, fmt::format("partNumber={}&uploadId={}", n, id), data,
                 h);
    });
  }
  static HTTPResponse Complete(const std::string& key, const std::string& id,
                               std::vector<int> parts) {
    // Every part carries the same made-up ETag, and the tests still expect 200 with it;
    // ETagsAgreeAcrossAnswers sends the real one.
    std::string xml = "<CompleteMultipartUpload>";
    for (int n : parts)
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"e\"</ETag></Part>", n);
    xml += "</CompleteMultipartUpload>";
    return Req("POST", "/multipart/" + key, "uploadId=" + id, xml);
  }
  static HTTPResponse Get(const std::string& key) {
    return Req("GET", "/multipart/" + key, "", "");
  }

  static inline testsupport::SuiteScoped<GatewayNet> g_;
  static inline testsupport::SuiteScoped<s3::APIServer> server_;
};

TEST_F(Framework, PartsInOrder) {
  const std::string id = Begin("inorder");
  // Together 70000 + 1048576 + 10 = 1118586 bytes, so the joined object is longer than one segment
  // although no single part is.
  const std::string p1 = Data(70000, 1), p2 = Data(1 << 20, 2), p3 = Data(10, 3);
  for (auto [n, p] : {std::pair{1, &p1}, std::pair{2, &p2}, std::pair{3, &p3}}) {
    auto r = Part("inorder", id, n, *p).get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.Header("etag").empty());
  }
  auto parts = Req("GET", "/multipart/inorder", "uploadId=" + id, "");
  ASSERT_EQ(parts.status, 200);
  EXPECT_NE(parts.body.find("<PartNumber>2</PartNumber>"), std::string::npos) << parts.body;
  auto done = Complete("inorder", id, {1, 2, 3});
  ASSERT_EQ(done.status, 200) << done.body;
  auto got = Get("inorder");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == p1 + p2 + p3);
  // Completion ends the upload, so its id is no longer known.
  EXPECT_EQ(Req("GET", "/multipart/inorder", "uploadId=" + id, "").status, 404);
}

TEST_F(Framework, PartsOutOfOrderWait) {
  const std::string id = Begin("ooo");
  const std::string p1 = Data(5000, 11), p2 = Data(6000, 12), p3 = Data(7000, 13);
  auto f3 = Part("ooo", id, 3, p3);
  // Without this wait parts 3 and 2 could arrive in either order, and the test would not always
  // cover the reversed one.
  WaitPartsInside(1);
  auto f2 = Part("ooo", id, 2, p2);
  WaitPartsInside(2);
  // Part 1 lets part 2 through, and that lets part 3 through. The futures are read only
  // afterwards: getting f3 any earlier would block for ever.
  auto r1 = Part("ooo", id, 1, p1).get();
  EXPECT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(f2.get().status, 200);
  EXPECT_EQ(f3.get().status, 200);
  auto parts = Req("GET", "/multipart/ooo", "uploadId=" + id, "");
  std::regex num("<PartNumber>(\\d+)</PartNumber>");
  std::vector<std::string> numbers;
  for (auto it = std::sregex_iterator(parts.body.begin(), parts.body.end(), num);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back((*it)[1]);
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(Complete("ooo", id, {1, 2, 3}).status, 200);
  EXPECT_TRUE(Get("ooo").body == p1 + p2 + p3);
}

TEST_F(Framework, APartSentTwiceTakesTheLastBody) {
  const std::string id = Begin("dup");
  auto first = Part("dup", id, 2, "first body of two");
  // Makes sure that the first body is already waiting when the second arrives, so "last" has a
  // definite meaning.
  WaitPartsInside(1);
  auto second = Part("dup", id, 2, "second");
  WaitPartsInside(2);
  ASSERT_EQ(Part("dup", id, 1, "one-").get().status, 200);
  // The replaced request is answered with success too, though its bytes are not in the object.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  ASSERT_EQ(Complete("dup", id, {1, 2}).status, 200);
  EXPECT_EQ(Get("dup").body, "one-second");
}

TEST_F(Framework, APartFailingItsChecksumFailsEveryWaiterAndStoresNothing) {
  const std::string id = Begin("bad");
  auto f2 = Part("bad", id, 2, "two");
  auto f3 = Part("bad", id, 3, "three");
  WaitPartsInside(2);
  // The digest declared is that of another text, so the body "one" fails when it is checked. Parts
  // 2 and 3 are already waiting behind it and must be woken with an error, or the gets below would
  // never return.
  auto r1 = Part("bad", id, 1, "one", MD5Base64("not one")).get();
  EXPECT_EQ(r1.status, 400) << r1.body;
  EXPECT_EQ(s3clients::ErrorCode(r1.body), "BadDigest");
  EXPECT_NE(f2.get().status, 200);
  EXPECT_NE(f3.get().status, 200);
  EXPECT_NE(Complete("bad", id, {1, 2, 3}).status, 200);
  auto got = Get("bad");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(s3clients::ErrorCode(got.body), "NoSuchKey");
}

TEST_F(Framework, AbortWhilePartsWait) {
  const std::string id = Begin("abort");
  auto f2 = Part("abort", id, 2, "two");
  WaitPartsInside(1);
  // Part 1 is never sent, so only the abort can release the waiting part 2.
  auto r = Req("DELETE", "/multipart/abort", "uploadId=" + id, "");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_NE(f2.get().status, 200);
  EXPECT_EQ(Get("abort").status, 404);
  EXPECT_EQ(Req("GET", "/multipart/abort", "uploadId=" + id, "").status, 404);
}

TEST_F(Framework, ASecondUploadToTheKeyWhileTheFirstIsPending) {
  const std::string first = Begin("again");
  ASSERT_EQ(Part("again", first, 1, "old-").get().status, 200);
  // Part 2 is missing, so part 3 is bound to wait and is still pending when the second upload
  // begins.
  auto waiting = Part("again", first, 3, "three");
  WaitPartsInside(1);
  // Beginning again on the same key ends the first upload: its waiting part fails, and later parts
  // and its completion get 404. The "old-" it had already accepted does not reach the final
  // object.
  const std::string second = Begin("again");
  EXPECT_NE(waiting.get().status, 200);
  EXPECT_EQ(Part("again", first, 2, "two").get().status, 404);
  ASSERT_EQ(Part("again", second, 1, "new-").get().status, 200);
  ASSERT_EQ(Part("again", second, 2, "object").get().status, 200);
  EXPECT_EQ(Complete("again", first, {1, 2}).status, 404);
  ASSERT_EQ(Complete("again", second, {1, 2}).status, 200);
  EXPECT_EQ(Get("again").body, "new-object");
}

TEST_F(Framework, MultiDeleteAndRanges) {
  for (const char* k : {"d1", "d2"})
    ASSERT_EQ(Req("PUT", std::string("/multipart/") + k, "", k).status, 200);
  // The key "never" was not put; deleting a missing key is no error, so the answer must hold no
  // Error element.
  const std::string xml =
      "<Delete><Object><Key>d1</Key></Object><Object><Key>d2</Key></Object>"
      "<Object><Key>never</Key></Object></Delete>";
  auto r = Req("POST", "/multipart", "delete=", xml, {{"content-md5", MD5Base64(xml)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("<Error>"), std::string::npos) << r.body;
  EXPECT_EQ(Get("d1").status, 404);
  EXPECT_EQ(Get("d2").status, 404);

  const std::string data = Data(3 << 20, 9);
  ASSERT_EQ(Req("PUT", "/multipart/ranged", "", data).status, 200);
  // Both ends are inclusive, giving 1048591 bytes: 6 before the 1 MiB mark at 1048576, the whole
  // second MiB, and 9 from 2097152 on. The read so has to join data across two multiples of the
  // segment size.
  auto part = Req("GET", "/multipart/ranged", "", "", {{"range", "bytes=1048570-2097160"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == data.substr(1048570, 2097160 - 1048570 + 1));
  auto tail = Req("GET", "/multipart/ranged", "", "", {{"range", "bytes=-5"}});
  EXPECT_EQ(tail.body, data.substr(data.size() - 5));
  // The start lies beyond the object's 3145728 bytes, so no part of the range can be served.
  EXPECT_EQ(Req("GET", "/multipart/ranged", "", "", {{"range", "bytes=99999999-"}}).status, 416);
}

// Whatever ETags the gateway's layer gives (an MD5 for a body received whole, the
// empty one for a multipart upload), the answers agree: a PUT's and a
// completion's are what HEAD, GET and listings show, If-Match
// with them holds, and a part list carrying the part answers' ETags (the
// empty one included) completes.
TEST_F(Framework, ETagsAgreeAcrossAnswers) {
  // The first ETag after the key (the layer's prefixes name directories,
  // so the whole bucket is listed).
  auto listed = [](const std::string& xml, const std::string& key = "") {
    std::smatch m;
    // The lazy [^]*? crosses line breaks and stops at the first ETag after the key. The closing
    // tag keeps "tagged" from matching "tagged-mp". With no key, as for a completion's answer, the
    // first ETag in the document is taken.
    std::regex re(key.empty() ? "<ETag>([^<]*)</ETag>"
                              : "<Key>" + key + "</Key>[^]*?<ETag>([^<]*)</ETag>");
    // A text no ETag equals, so that a missing element is not taken for an empty ETag.
    if (!std::regex_search(xml, m, re)) return std::string("(none)");
    // XML may escape the quotes round an ETag, while the header carries them plain; both must
    // compare equal.
    return std::regex_replace(m[1].str(), std::regex("&quot;"), "\"");
  };
  auto shown = [&](const std::string& key, const std::string& etag) {
    EXPECT_EQ(Req("HEAD", "/multipart/" + key, "", "").Header("etag"), etag) << key;
    EXPECT_EQ(Get(key).Header("etag"), etag) << key;
    EXPECT_EQ(listed(Req("GET", "/multipart", "list-type=2", "").body, key), etag) << key;
    EXPECT_EQ(Req("GET", "/multipart/" + key, "", "", {{"if-match", etag}}).status, 200) << key;
  };
  auto put = Req("PUT", "/multipart/tagged", "", "tagged body");
  ASSERT_EQ(put.status, 200) << put.body;
  shown("tagged", put.Header("etag"));

  const std::string id = Begin("tagged-mp");
  auto part = Part("tagged-mp", id, 1, "only part").get();
  ASSERT_EQ(part.status, 200) << part.body;
  // The header's value goes in unchanged, quotes included, as a client would send it back.
  const std::string xml = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                          part.Header("etag") + "</ETag></Part></CompleteMultipartUpload>";
  auto done = Req("POST", "/multipart/tagged-mp", "uploadId=" + id, xml);
  ASSERT_EQ(done.status, 200) << done.body;
  // A completion gives its ETag in the XML body, so it is read from there and then compared with
  // the other answers.
  shown("tagged-mp", listed(done.body));
}

}  // namespace
}  // namespace nyrda::s3gwtest
