// The framework's defaults for gateways, its error values, and the S3
// answer each error gets from the server.
#include "platform/s3/errors.h"

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "platform/s3/api_server.h"
#include "platform/s3/auth/sigv4.h"
#include "testing/s3mem/memory_layer.h"

namespace nyrda::s3 {
namespace {

// Drops the value of a Result and keeps only success or the error, so that operations with
// different result types fit the one function type of the table below.
template <class T>
Status St(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}

TEST(GatewayUnsupported, ThirteenOperationsAreNotImplementedAndTwoAreFalse) {
  s3mem::MemoryLayer layer;  // takes the defaults it does not implement
  GatewayUnsupported& base = layer;
  auto ctx = Context::Background();
  ObjectInfo oi;
  // The lambdas capture by reference and run within this test, while layer, ctx and oi are alive.
  // No bucket is created first: the calls must answer NotImplemented for arguments that name
  // nothing.
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"ClearLocks", [&] { return base.ClearLocks(ctx, {}); }},
      {"CopyObjectPart",
       [&] { return St(base.CopyObjectPart(ctx, "b", "o", "b", "o", "u", 1, 0, 1, oi)); }},
      {"DeleteBucketPolicy", [&] { return base.DeleteBucketPolicy(ctx, "b"); }},
      {"GetBucketPolicy", [&] { return St(base.GetBucketPolicy(ctx, "b")); }},
      {"HealBucket", [&] { return St(base.HealBucket(ctx, "b", true)); }},
      {"HealFormat", [&] { return St(base.HealFormat(ctx, true)); }},
      {"HealObject", [&] { return St(base.HealObject(ctx, "b", "o", true)); }},
      {"ListBucketsHeal", [&] { return St(base.ListBucketsHeal(ctx)); }},
      {"ListLocks", [&] { return St(base.ListLocks(ctx, "b", "", std::chrono::seconds(1))); }},
      {"ListMultipartUploads",
       [&] { return St(base.ListMultipartUploads(ctx, "b", "", "", "", "", 10)); }},
      {"ListObjectsHeal", [&] { return St(base.ListObjectsHeal(ctx, "b", "", "", "", 10)); }},
      {"ReloadFormat", [&] { return base.ReloadFormat(ctx, true); }},
      {"SetBucketPolicy", [&] { return base.SetBucketPolicy(ctx, "b", "{}"); }},
  };
  // Keeps the table in step with the number in the test's name when an operation is added or
  // removed.
  EXPECT_EQ(ops.size(), 13u);
  for (const auto& [name, op] : ops) {
    Status st = op();
    // Must stop the test here, since the next lines call error(), which is valid only on a failed
    // Status.
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Has(kNotImplemented)) << name;
    EXPECT_FALSE(IsBucketObjectError(st.error())) << name;
  }
  EXPECT_FALSE(base.IsEncryptionSupported());
  EXPECT_FALSE(base.IsNotificationSupported());
}

TEST(Errors, ValuesClassesAndMessages) {
  struct Case {
    Error err;
    const ErrorClass* cls;
    bool bucket_object;
    std::string message;
  };
  // One row for each constructor. Rows with and without an object name cover both forms of the
  // bucket and object message.
  const Case cases[] = {
      {BucketNotFound("b"), &kBucketNotFound, true, "b"},
      {BucketNameInvalid("b", "o"), &kBucketNameInvalid, true, "b/o"},
      {BucketNotEmpty("b"), &kBucketNotEmpty, true, "b"},
      {BucketAlreadyExists("b"), &kBucketAlreadyExists, true, "b"},
      {ObjectNotFound("b", "o"), &kObjectNotFound, true, "b/o"},
      {ObjectNameInvalid("b", "o"), &kObjectNameInvalid, true, "b/o"},
      {InvalidRange(5, 10, 3), &kInvalidRange, false, "5-10/3"},
      {UnsupportedDelimiter(","), &kUnsupportedDelimiter, false, "','"},
      {NotImplemented(), &kNotImplemented, false, ""},
      {InvalidUploadID("b", "o", "U1"), &kInvalidUploadID, false, "U1 (b/o)"},
      {InvalidPart("b", "o", 3), &kInvalidPart, false, "3 (b/o)"},
      {SlowDown("key busy"), &kSlowDown, false, "key busy"},
      {ServiceUnavailable("no satellite"), &kServiceUnavailable, false, "no satellite"},
      {InvalidArgument("bad path"), &kInvalidArgumentError, false, "bad path"},
  };
  // Belongs to no row, so a match found after wrapping can only come from the error inside.
  constinit static const ErrorClass kOther("other layer");
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Has(*c.cls)) << c.message;
    EXPECT_EQ(c.err.Message(), c.message);
    // Checked in both directions: the first six rows must be recognised and the other eight must
    // not, among them InvalidUploadID and InvalidPart although their messages hold a bucket and
    // object.
    EXPECT_EQ(IsBucketObjectError(c.err), c.bucket_object) << c.message;
    // Found through wrapping and combination too.
    EXPECT_TRUE(kOther.Wrap(c.err).Has(*c.cls)) << c.message;
    // The plain error stands first, so Has must look past the first member of the combination to
    // find the class.
    EXPECT_TRUE(errs::CombineErrors({Error("first"), c.err}).Has(*c.cls)) << c.message;
  }
  EXPECT_FALSE(IsBucketObjectError(Error("plain")));
}

// A layer whose bucket lookup fails with the error under test.
class ErrorLayer : public s3mem::MemoryLayer {
 public:
  // The location request reaches this lookup before it writes anything, so the error set in next
  // becomes the whole answer. The error is copied out and next stays set, so a repeated lookup
  // fails the same way.
  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& b) override {
    std::lock_guard<std::mutex> g(mu);
    if (next) return std::unexpected(*next);
    return MemoryLayer::GetBucketInfo(ctx, b);
  }
  // Guards next, which the test thread sets while the server may read it from a thread of its own.
  std::mutex mu;
  std::optional<Error> next;
};

// Sends each error through the running server: a signed request over a real socket, GetLocation,
// the failing lookup, and the error answer as a client receives it.
TEST(Errors, EachValueGetsItsS3Answer) {
  const Credentials creds{"errors-access", "errors-secret-key-0123456789"};
  auto layer = std::make_shared<ErrorLayer>();
  APIConfig cfg;
  cfg.credentials = creds;
  auto server = APIServer::New(cfg, layer);
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  uint16_t port = (*server)->Port();

  // Sends one signed GET for the bucket's location on a fresh connection and hands back the
  // status, the error code and the Content-Range header, empty when absent. The socket calls used
  // here throw on failure, which fails the test.
  auto get_location = [&](int* status, std::string* code, std::string* content_range) {
    namespace net = boost::asio;
    namespace bhttp = boost::beast::http;
    auth::Request req;
    req.method = "GET";
    req.raw_path = "/bucket";
    req.raw_query = "location";
    // The host header must be in place before signing, because Signature Version 4 covers it.
    req.headers.push_back({"host", "127.0.0.1:" + std::to_string(port)});
    auth::SignRequest(req, {creds.access_key, creds.secret_key}, "us-east-1",
                      std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
    // The path and query must be the same as in req above, or the signature would not match what
    // the server receives.
    std::string raw = "GET /bucket?location HTTP/1.1\r\n";
    // Written out after signing, so the headers that carry the signature are sent along.
    for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
    raw += "\r\n";
    net::io_context io;
    net::ip::tcp::socket sock(io);
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(sock, net::buffer(raw));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    *status = res.result_int();
    const std::string& body = res.body();
    // The code is cut out by position, 6 being the length of "<Code>". In "<Code>NoSuchKey</Code>"
    // a is 0 and b is 15, which leaves 9 characters. Without the element the code is empty.
    auto a = body.find("<Code>"), b = body.find("</Code>");
    *code = a == std::string::npos ? "" : body.substr(a + 6, b - a - 6);
    *content_range = std::string(res["content-range"]);
  };

  constinit static const ErrorClass kLayer("some layer");
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  // The last three rows test the choice by class: a wrapped BucketNotFound keeps its 404, while an
  // error without an S3 class answers 500, even when its text speaks of a missing upload.
  const Case cases[] = {
      {BucketNotFound("bucket"), 404, "NoSuchBucket"},
      {BucketNameInvalid("bucket"), 400, "InvalidBucketName"},
      {BucketNotEmpty("bucket"), 409, "BucketNotEmpty"},
      {BucketAlreadyExists("bucket"), 409, "BucketAlreadyOwnedByYou"},
      {ObjectNotFound("bucket", "o"), 404, "NoSuchKey"},
      {ObjectNameInvalid("bucket", "o"), 400, "InvalidObjectName"},
      {InvalidRange(5, 10, 3), 416, "InvalidRange"},
      {UnsupportedDelimiter(","), 501, "NotImplemented"},
      {NotImplemented(), 501, "NotImplemented"},
      {InvalidUploadID("bucket", "o", "U1"), 404, "NoSuchUpload"},
      {InvalidPart("bucket", "o", 1), 400, "InvalidPart"},
      {SlowDown("key busy"), 503, "SlowDown"},
      {ServiceUnavailable("no satellite"), 503, "ServiceUnavailable"},
      {InvalidArgument("bad path"), 400, "InvalidArgument"},
      {kLayer.Wrap(BucketNotFound("bucket")), 404, "NoSuchBucket"},
      {Error("anything else"), 500, "InternalError"},
      {kLayer.New("pending upload \"Upload1\" missing"), 500, "InternalError"},
  };
  for (const auto& c : cases) {
    {
      // The lock must be released before the request is sent: GetBucketInfo takes the same mutex,
      // and get_location waits for its answer, so holding it would block both.
      std::lock_guard<std::mutex> g(layer->mu);
      layer->next = c.err;
    }
    int status = 0;
    std::string code, content_range;
    get_location(&status, &code, &content_range);
    EXPECT_EQ(status, c.status) << c.err.Text();
    EXPECT_EQ(code, c.code) << c.err.Text();
    EXPECT_EQ(content_range, c.status == 416 ? "bytes */3" : "") << c.err.Text();
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace nyrda::s3
