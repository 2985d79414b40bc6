// Hostile input against the real server: a bounded, seeded stream of broken
// and malicious requests (malformed heads, bad lengths and chunked framing,
// bad ranges, broken and deep XML, odd names, header-injection attempts, slow
// clients). Every answer must be a well-formed HTTP response (an S3 error
// document where one is due) or a closed connection, never a stall, a 500 or
// an injected header, and the server must keep serving signed requests.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "platform/s3/api_server.h"
#include "platform/s3/auth/sigv4.h"
#include "platform/s3/xml.h"
#include "testing/s3mem/memory_layer.h"
#include "testing/support/loopback.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3 {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// The tests here drive a real server, started afresh for each test over an in-memory layer,
// through raw loopback sockets, so that a request can be wrong in any byte. SignedRaw builds the
// text of a request, Exchange sends it on a connection of its own, ReadResponse parses what comes
// back, and CheckAnswer applies the rules common to hostile requests. ExpectServing then shows
// that ordinary signed requests still work. One pair of credentials configures the server and
// signs the requests, so a refusal comes from what a test broke and not from the key.
const Credentials kCreds{"hostile-access-key", "hostile-secret-key-0123456789"};

// A layer whose records carry what a header or an XML document must never
// pass through unescaped.
class PoisonLayer : public s3mem::MemoryLayer {
 public:
  // Reads the stored record first and alters only the object named "poison", so that object has to
  // exist; a failed lookup is passed on as it is.
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& b,
                                   const std::string& o) override {
    auto r = MemoryLayer::GetObjectInfo(ctx, b, o);
    if (r && o == "poison") {
      // If copied raw, the CR LF would end this header and start another one named X-Injected, the
      // name CheckAnswer looks for in each answer.
      r->content_type = "text/plain\r\nX-Injected: ct";
      r->etag = "abc\r\nX-Injected: etag";
      r->user_defined["ok"] = "v\r\nX-Injected: value";
      // Here the line break is in the metadata name, so escaping or filtering the values alone
      // would not stop it.
      r->user_defined["bad\r\nX-Injected"] = "name";
      // A header name may not contain a space, so this entry cannot be sent as a header at all.
      r->user_defined["sp ace"] = "x";
    }
    return r;
  }
  // The poisoned record's ETag names no stored version.
  Status GetObject(const Context& ctx, const std::string& b, const std::string& o, int64_t start,
                   int64_t length, io::Writer& w, const std::string& etag) override {
    return MemoryLayer::GetObject(ctx, b, o, start, length, w, o == "poison" ? "" : etag);
  }
  // Runs the real listing, then adds the hostile names only when the prefix is exactly "poison";
  // other listings stay as the memory layer gives them.
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& b,
                                      const std::string& prefix, const std::string& marker,
                                      const std::string& d, int max) override {
    auto r = MemoryLayer::ListObjects(ctx, b, prefix, marker, d, max);
    if (r && prefix == "poison") {
      ObjectInfo o;
      // Ten bytes: two that are not UTF-8, the XML metacharacters, a control character, a quote
      // and the sequence that ends a CDATA section. LayerValuesNeverInjectHeadersOrBreakXML
      // searches for the escaped form of this name, so the two must change together.
      o.name = std::string("\xff\xfe<&>\x01\"]]>", 10);
      r->objects.push_back(o);
      // C0 AF is an overlong two-byte spelling of "/", which UTF-8 forbids.
      r->prefixes.push_back(std::string("\xc0\xaf/", 3));
      // Marks the page as cut short, the case in which a listing has a next marker to report.
      r->is_truncated = true;
      r->next_marker = std::string("\xed\xa0\x80", 3);  // a surrogate
    }
    return r;
  }
};

// What ReadResponse learned. There are three outcomes: stalled (nothing complete before the
// deadline), neither flag set (the connection ended or sent something that is not HTTP), and
// parsed. The remaining fields are filled only when parsed is true; otherwise status stays 0, so
// comparing it with 200 fails.
struct Response {
  bool parsed = false;  // a whole response arrived
  bool stalled = false;
  int status = 0;
  // A list and not a map, so that repeated headers are all kept and CheckAnswer sees each of them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first header of that name, ignoring case. A missing header and an empty one both
  // give "".
  std::string H(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::EqualFold(k, name)) return v;
    }
    return "";
  }
};

// Walks the text one sequence at a time: the lead byte gives the length, and each byte after it
// must have the form 10xxxxxx.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE2 & 0xF0 is 0xE0, so three bytes. A
    // continuation byte in the lead position, such as 0x80, matches no row and gives 0.
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    // Must come before the loop below, which reads s[i + k] and would run past the end on a
    // sequence cut short.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // C0 and C1 could only encode values below 0x80, which fit in one byte, so such a pair is
    // overlong.
    if (len == 2 && c < 0xC2) return false;
    i += len;
  }
  return true;
}

// The fixture gives each test its own server and layer, so what one test stores or deletes does
// not reach the next.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = std::make_shared<PoisonLayer>();
    APIConfig cfg;
    cfg.credentials = kCreds;
    cfg.keep_alive_interval = 50ms;
    // The server's limits are 300 ms while ReadResponse waits 10 s. The wide gap is what lets a
    // silent connection be called a stall and not a slow answer; raising these values narrows it.
    cfg.http.header_timeout = 300ms;
    cfg.http.idle_timeout = 300ms;
    cfg.http.io_timeout = 300ms;
    // 16 KiB, well under the 40000-byte target and header that the malformed requests send.
    cfg.http.max_header_bytes = 16 * 1024;
    // The slow-client test holds eight connections open while it makes ordinary requests, so the
    // cap has to stay above that.
    cfg.http.max_connections = 64;
    auto s = APIServer::New(cfg, layer_);
    ASSERT_OK(s);
    server_ = std::move(*s);
    server_->Start();
    // The bucket comes first because both objects need it. The ten bytes of "src" are what the
    // range and part-number cases count on, and "poison" must be stored before PoisonLayer can
    // alter its record.
    ASSERT_EQ(Signed("PUT", "/fuzz-bucket").status, 200);
    ASSERT_EQ(Signed("PUT", "/fuzz-bucket/src", "", "0123456789").status, 200);
    ASSERT_EQ(Signed("PUT", "/fuzz-bucket/poison", "", "p").status, 200);
  }
  void TearDown() override { server_->Stop(); }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The
  // caller owns the descriptor and closes it.
  int Connect() {
    int fd = testsupport::ConnectLoopback(server_->Port());
    EXPECT_GE(fd, 0) << "no connection to the server";
    return fd;
  }

  // Reads one response from fd. The server's time-outs are a fraction of a
  // second, so a connection that neither answers nor closes within the
  // bound has stalled.
  // Bytes received past the end of one response (a pipelined answer that
  // arrived in the same read) are kept in *carry for the next call.
  static Response ReadResponse(int fd, bool head, std::string* carry = nullptr) {
    Response r;
    bhttp::response_parser<bhttp::string_body> p;
    // Sets both limits explicitly, 64 MiB for the body and 1 MiB for the head, so that a long
    // answer is not mistaken for a broken one.
    p.body_limit(64 << 20);
    p.header_limit(1 << 20);
    // An answer to HEAD may declare a length but carries no body; without this the parser would
    // wait for bytes that never come.
    p.skip(head);
    std::string pending;
    // Takes over the bytes left from the previous call, which leaves *carry empty until the end of
    // this one.
    if (carry != nullptr) pending.swap(*carry);
    // One deadline for the whole response, not for each read, so an answer that trickles in cannot
    // extend it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[65536];
    for (bool first = true;; first = false) {
      // Carried bytes are parsed before the socket is polled. They may already hold the complete
      // next answer, in which case polling would wait for data that is not coming.
      if (!first || pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          r.stalled = true;
          return r;
        }
        pollfd pfd{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the deadline decides
        // whether this is a stall.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer closed or reset the connection. That is not a stall; whether a response was
        // complete is settled after the loop.
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
      }
      // One put may consume only part of the bytes, for instance the head without the body, so the
      // remainder is offered again until the message is done.
      while (!pending.empty() && !p.is_done()) {
        boost::system::error_code ec;
        size_t used = p.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        // The bytes stop in the middle of an element, such as half a header line. They stay in
        // pending and the next recv appends to them.
        if (ec == bhttp::error::need_more) break;
        if (ec) return r;  // not HTTP: the checks below see parsed == false
      }
      if (p.is_done()) break;
    }
    if (carry != nullptr) carry->swap(pending);
    // A response with neither a length nor chunked coding ends when the connection closes, and the
    // parser has to be told so. A body shorter than its declared length does not pass here and
    // stays unparsed.
    if (!p.is_done() && p.is_header_done() && p.need_eof()) {
      boost::system::error_code ec;
      p.put_eof(ec);
    }
    if (!p.is_done()) return r;
    r.parsed = true;
    r.status = p.get().result_int();
    for (const auto& f : p.get()) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = p.get().body();
    return r;
  }

  // Each call uses a new connection, so one request's leftovers cannot disturb the next. The
  // answer is read even if sending stopped early, since the server may refuse a request before it
  // has taken all of it.
  Response Exchange(const std::string& raw, bool head = false) {
    int fd = Connect();
    std::string_view rest = raw;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test program.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before reading it all
      rest.remove_prefix(static_cast<size_t>(n));
    }
    Response r = ReadResponse(fd, head);
    ::close(fd);
    return r;
  }

  // A signed request; extra headers are signed too. payload_hash defaults to
  // UNSIGNED-PAYLOAD; content_length < 0 declares the body's real length.
  std::string SignedRaw(const std::string& method, const std::string& path,
                        const std::string& query = "", const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        const std::string& payload_hash = "UNSIGNED-PAYLOAD",
                        int64_t content_length = -1) {
    auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.raw_query = query;
    // SigV4 requires the host header to be signed, so it has to be in the list before SignRequest
    // runs.
    req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
    for (auto& h : headers) req.headers.push_back(h);
    auth::SignRequest(req, {kCreds.access_key, kCreds.secret_key}, "us-east-1",
                      std::chrono::system_clock::now(), payload_hash);
    std::string raw = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    // Written out from req after signing, so the headers that SignRequest put there are sent along
    // with the caller's.
    for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
    // The length is added after signing and is not covered by the signature, so a false one still
    // reaches the code that reads the body. It is also the last header: the chunked helper in
    // BrokenChunkedFramingAnswersS3Errors cuts exactly this ending off.
    raw += "content-length: " +
           std::to_string(content_length < 0 ? static_cast<int64_t>(body.size()) : content_length) +
           "\r\n\r\n" + body;
    return raw;
  }
  Response Signed(const std::string& method, const std::string& path, const std::string& query = "",
                  const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // HEAD has to be announced to the reader, which would otherwise wait for a body.
    return Exchange(SignedRaw(method, path, query, body, std::move(headers)), method == "HEAD");
  }

  // What every answer must satisfy; what names the request in failures.
  static void CheckAnswer(const Response& r, const std::string& what, bool s3_level) {
    ASSERT_FALSE(r.stalled) << "no answer and no close: " << what;
    if (!r.parsed) return;  // the connection closed: acceptable for broken HTTP
    // Only 500 is ruled out, as the sign of an error the server did not foresee; other 5xx answers
    // are accepted.
    EXPECT_NE(r.status, 500) << what << "\n" << r.body;
    EXPECT_GE(r.status, 100) << what;
    EXPECT_LT(r.status, 600) << what;
    for (const auto& [k, v] : r.headers) {
      EXPECT_FALSE(http::EqualFold(k, "x-injected")) << "injected header: " << what;
      for (char ch : v) {
        auto u = static_cast<unsigned char>(ch);
        // Accepts tab, 0x20 to 0x7e and the bytes from 0x80 up; the remaining control characters
        // and DEL fail.
        EXPECT_TRUE(u >= 0x20 ? u != 0x7f : ch == '\t')
            << "control byte " << static_cast<int>(u) << " in " << k << ": " << what;
      }
    }
    bool xml = r.H("content-type") == "application/xml";
    if (xml && !r.body.empty()) {
      // A separate check, because pugixml does not reject invalid UTF-8 when it parses.
      EXPECT_TRUE(ValidUTF8(r.body)) << what << "\n" << r.body;
      pugi::xml_document doc;
      auto res = doc.load_buffer(r.body.data(), r.body.size());
      EXPECT_TRUE(res) << res.description() << ": " << what << "\n" << r.body;
      // An error document needs a non-empty Code inside Error; an XML body that merely parses is
      // not enough.
      if (r.status >= 400) {
        EXPECT_FALSE(std::string(doc.child("Error").child_value("Code")).empty()) << what << "\n"
                                                                                  << r.body;
      }
    }
    // Callers pass false for malformed HTTP, which may be refused before the S3 layer sees it.
    // Answers with 416 are exempt from the check too.
    if (s3_level && r.status >= 400 && r.status != 416) {
      // Answers of the S3 layer carry its request id.
      EXPECT_FALSE(r.H("x-amz-request-id").empty()) << what;
    }
  }

  // Covers a listing, a write and a read-back, each on a new connection. It overwrites the same
  // key, so it can be called any number of times, also while other clients are connected.
  void ExpectServing() {
    auto r = Signed("GET", "/fuzz-bucket", "list-type=2");
    ASSERT_EQ(r.status, 200) << r.body;
    auto put = Signed("PUT", "/fuzz-bucket/alive", "", "still here");
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(Signed("GET", "/fuzz-bucket/alive").body, "still here");
  }

  std::shared_ptr<PoisonLayer> layer_;
  std::unique_ptr<APIServer> server_;
};

// Builds well-formed XML nested to the given depth, at 3 + 4 = 7 bytes a level. Deep(200000) is
// 1.4 MB, which would exhaust the stack of a parser that recurses once per level.
std::string Deep(int levels) {
  std::string s;
  s.reserve(static_cast<size_t>(levels) * 7);
  for (int i = 0; i < levels; i++) s += "<a>";
  for (int i = 0; i < levels; i++) s += "</a>";
  return s;
}

TEST_F(HostileTest, MalformedHTTPGetsAnAnswerOrACloseNeverAStall) {
  const std::string kHost = "Host: x\r\n";
  // The two cases with a NUL byte give their length, 19 and 28, because the literal would
  // otherwise end at the NUL. The number has to follow any edit to the text.
  const std::vector<std::string> cases = {
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
      "GET nopath HTTP/1.1\r\n" + kHost + "\r\n",
      "GET " + std::string(40000, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n",
      "GET / HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(40000, 'b') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\n" + kHost + " folded\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28),
      "PUT /b/k HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999999\r\n\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "PUT /b/k HTTP/1.1\r\n" + kHost +
          "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost +
          "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost +
          "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\nx\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked, identity\r\n\r\n",
      "PUT /b/k HTTP/1.1\r\n" + kHost + "Content-Length: 10\r\n\r\nshort",  // then silence
      "GET /%zz HTTP/1.1\r\n" + kHost + "\r\n",
      "GET /fuzz-bucket/%ff%fe HTTP/1.1\r\n" + kHost + "\r\n",
      "GET http://evil.example HTTP/1.1\r\n" + kHost + "\r\n",
      "GET * HTTP/1.1\r\n" + kHost + "\r\n",
      "CONNECT evil:443 HTTP/1.1\r\n" + kHost + "\r\n",
  };
  for (const auto& raw : cases) {
    // Shows only the first 80 bytes, since some cases are over 40000 bytes long.
    SCOPED_TRACE(raw.substr(0, 80));
    auto r = Exchange(raw);
    CheckAnswer(r, raw.substr(0, 80), false);
    // A close without an answer is fine. None of these requests is signed, so even one whose head
    // can be parsed must not succeed.
    if (r.parsed) {
      EXPECT_GE(r.status, 400);
    }
  }
  // Random bytes, with and without a plausible start.
  std::mt19937 rng(1221);
  for (int i = 0; i < 40; i++) {
    // Odd rounds begin like a real request line, so that the noise reaches the parsing of the
    // target; even rounds are noise from the first byte.
    std::string raw = i % 2 ? "GET /" : "";
    int n = 1 + static_cast<int>(rng() % 300);
    for (int k = 0; k < n; k++) raw.push_back(static_cast<char>(rng() & 0xFF));
    // The blank line ends the head, so the server can judge it at once and need not wait for its
    // time-out.
    raw += "\r\n\r\n";
    auto r = Exchange(raw);
    CheckAnswer(r, "random bytes #" + std::to_string(i), false);
  }
  ExpectServing();
}

// One generator makes all the choices in sequence. Adding a list entry or one more draw therefore
// changes the requests that follow, and a failure seen with a given seed may no longer appear.
TEST_F(HostileTest, SeededRandomRequestsGetS3Answers) {
  const std::vector<std::string> methods = {"GET",    "HEAD",    "PUT",  "POST",
                                            "DELETE", "OPTIONS", "PATCH"};
  // Mixes names that break S3's rules (two characters, 64 characters, an IP address, upper case)
  // with "poison", which is a valid name that SetUp did not create. The empty entry gives paths
  // such as "//src".
  const std::vector<std::string> buckets = {
      "fuzz-bucket",        "..",          "a..b",  "%2F",
      "fuzz-bucket%2Fsrc",  "UPPER",       "",      "ab",
      std::string(64, 'b'), "192.168.1.1", "-lead", "fuzz-bucket.",
      "%00bucket",          "poison"};
  // The keys of 1024 and 1025 bytes lie on either side of S3's key length limit. Others decode to
  // invalid UTF-8, to a CR LF followed by a header, or to a right-to-left override.
  const std::vector<std::string> keys = {"",
                                         "src",
                                         "poison",
                                         "..",
                                         "../../etc/passwd",
                                         "%2e%2e/x",
                                         "a%2Fb",
                                         "%00",
                                         "%ff%fe",
                                         "%c0%af",
                                         "%ed%a0%80",
                                         std::string(1024, 'k'),
                                         std::string(1025, 'k'),
                                         "%0d%0aX-Injected:%201",
                                         "%3C%26%3E%22%27",
                                         "%e2%80%aeevil",
                                         "%7F",
                                         "dir/",
                                         "x//y",
                                         "%zz",
                                         "new-object",
                                         "%01ctl"};
  // The empty entry is repeated to make requests without a query more likely. Part numbers 0 and
  // 10001 are just outside S3's range of 1 to 10000.
  const std::vector<std::string> queries = {"",
                                            "",
                                            "",
                                            "acl",
                                            "tagging",
                                            "versioning",
                                            "uploads",
                                            "uploadId=zzz",
                                            "partNumber=0&uploadId=x",
                                            "partNumber=10001&uploadId=x",
                                            "partNumber=-1&uploadId=x",
                                            "partNumber=abc&uploadId=x",
                                            "partNumber=1",
                                            "partNumber=2",
                                            "partNumber=99999999999",
                                            "list-type=2&continuation-token=!!!",
                                            "list-type=2&continuation-token=",
                                            "list-type=2&continuation-token=AA%3D%3D",
                                            "list-type=2&start-after=%ff",
                                            "max-keys=-5",
                                            "max-keys=99999999999",
                                            "max-keys=abc",
                                            "max-keys=0",
                                            "encoding-type=bogus",
                                            "encoding-type=url&prefix=poison",
                                            "prefix=poison",
                                            "prefix=%ff&delimiter=%00",
                                            "delimiter=,",
                                            "delete",
                                            "location",
                                            "policy",
                                            "response-content-type=a%0d%0aX-Injected:%201",
                                            "response-content-disposition=%0aX-Injected:%202",
                                            "response-expires=%00",
                                            "%zz",
                                            "a=%",
                                            "x-id=GetObject",
                                            "versionId=3",
                                            "versionId=null",
                                            "uploadId=x&part-number-marker=-1",
                                            "uploadId=x&max-parts=abc",
                                            "max-uploads=-1&uploads",
                                            "&&&=&=",
                                            "list-type=3"};
  // The ranges are chosen for the ten bytes of "src": "10-" starts just past the last byte, 9,
  // "-0" asks for no bytes, and "5-1" runs backwards.
  const std::vector<std::pair<std::string, std::string>> extra_headers = {
      {"range", "bytes=0-0"},
      {"range", "bytes=-0"},
      {"range", "bytes=5-1"},
      {"range", "bytes=99999999999999999999-"},
      {"range", "bytes=0-1,2-3"},
      {"range", "bytes=-"},
      {"range", "bytes=abc"},
      {"range", "items=0-1"},
      {"range", "bytes=--1"},
      {"range", "bytes=10-"},
      {"range", "bytes=-99999999999999999999"},
      {"if-match", "\"nope\""},
      {"if-none-match", "*"},
      {"if-modified-since", "not a date"},
      {"if-unmodified-since", "Mon, 01 Jan 1900 00:00:00 GMT"},
      {"x-amz-copy-source", ""},
      {"x-amz-copy-source", "/"},
      {"x-amz-copy-source", "fuzz-bucket"},
      {"x-amz-copy-source", "/fuzz-bucket/../src"},
      {"x-amz-copy-source", "%ff/%fe"},
      {"x-amz-copy-source", "fuzz-bucket/src?versionId=3"},
      {"x-amz-copy-source", "fuzz-bucket/missing"},
      {"x-amz-copy-source", "fuzz-bucket/src"},
      {"x-amz-copy-source", "fuzz-bucket%2Fsrc"},
      {"x-amz-metadata-directive", "BOGUS"},
      {"content-md5", "not-base64!!"},
      {"content-md5", "AAAAAAAAAAAAAAAAAAAAAA=="},
      {"x-amz-checksum-crc32", "!!!"},
      {"x-amz-trailer", "x-amz-checksum-bogus"},
      {"x-amz-decoded-content-length", "-5"},
      {"x-amz-meta-k", std::string(5000, 'v')},
      {"x-amz-meta-", "empty name"},
      {"expect", "100-continue"},
      {"expect", "bogus"},
      {"content-type", "a/b; x=\"<&>\""}};
  std::string complete_ok =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
      "</CompleteMultipartUpload>";
  std::string many;
  // 1001 keys, one more than S3 accepts in a single multi-object delete.
  for (int i = 0; i < 1001; i++) many += "<Object><Key>k" + std::to_string(i) + "</Key></Object>";
  // The document with entities would grow if they were expanded: y is four times x, so 4 * 8 = 32
  // characters. The last entry begins with a UTF-8 byte order mark.
  const std::vector<std::string> bodies = {
      "",
      "",
      "plain data",
      std::string("\0\xff\xfe\r\n", 5),
      "<Delete><Object>",
      "<Delete><Object><Key>src</Key></Object></Delete>",
      "<Delete><Object><Key>%ff</Key></Object><Object><Key>\xff\xfe</Key></Object></Delete>",
      "<Delete>" + many + "</Delete>",
      "<Delete></Delete>",
      Deep(200000),
      "<!DOCTYPE a [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">]><Delete><Object><Key>&y;"
      "</Key></Object></Delete>",
      "<CreateBucketConfiguration><LocationConstraint>\xff</LocationConstraint>"
      "</CreateBucketConfiguration>",
      "<NotTheRoot/>",
      complete_ok,
      "<CompleteMultipartUpload><Part><PartNumber>99999999999</PartNumber></Part>"
      "</CompleteMultipartUpload>",
      "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber></Part><Part><PartNumber>1"
      "</PartNumber></Part></CompleteMultipartUpload>",
      "<?xml version=\"1.0\" encoding=\"EBCDIC\"?><x/>",
      "\xef\xbb\xbf<Delete/>"};

  // A fixed seed keeps the run deterministic; NYRDA_HOSTILE_SEED tries others.
  const char* seed_env = std::getenv("NYRDA_HOSTILE_SEED");
  // A value that is not a number is read by strtoul as 0, which is a usable seed.
  std::mt19937 rng(seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10))
                            : 20261221u);
  // Returns a reference into the list, which must not be empty, since its size is the divisor.
  // Taking the remainder and not a standard distribution gives the same picks with any standard
  // library.
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  for (int i = 0; i < 400; i++) {
    std::string method = pick(methods);
    // Most requests name the real bucket, so that they get past the name
    // checks to the parsing and the layer.
    std::string bucket = rng() % 3 ? "fuzz-bucket" : pick(buckets);
    std::string key = rng() % 3 ? pick(keys) : "";
    // With a key the path is "/bucket/key". Without one it is "/bucket" or "/bucket/", about half
    // the time each, so that both spellings of a bucket request are tried.
    std::string path = "/" + bucket + (key.empty() && rng() % 2 ? "" : "/" + key);
    std::string query = pick(queries);
    std::vector<std::pair<std::string, std::string>> headers;
    // Adds zero to two headers, which may share a name, so a repeated or contradictory range can
    // occur.
    for (int h = static_cast<int>(rng() % 3); h > 0; h--) headers.push_back(pick(extra_headers));
    std::string body = method == "GET" || method == "HEAD" ? "" : pick(bodies);
    // Now and then the declared length is longer than the body sent (the
    // server waits its short I/O time-out, then refuses), or shorter (the
    // rest is garbage for the next request on the connection).
    int64_t declared = -1;
    if (rng() % 25 == 0) declared = static_cast<int64_t>(body.size()) + 7;
    // Replaces the longer length if both were drawn. For "plain data", ten bytes are sent and five
    // declared.
    if (!body.empty() && rng() % 25 == 0) declared = static_cast<int64_t>(body.size()) / 2;
    // Too short for a SHA-256 in hex, which has 64 digits.
    std::string hash = rng() % 20 == 0 ? "deadbeef" : "UNSIGNED-PAYLOAD";
    if ((method == "PUT" || method == "POST") && rng() % 6 == 0) {
      // aws-chunked framing, broken in every way a peer can break it.
      static const std::vector<std::string> chunked = {
          "5\r\nhello\r\n0\r\n\r\n",
          "zz\r\nhello\r\n0\r\n\r\n",
          "fffffffffffffffffff\r\nx\r\n",
          "7fffffffffffffff\r\nx\r\n",
          "5\r\nhelloXX\r\n0\r\n\r\n",
          "5\r\nhel",
          "5;chunk-signature=00\r\nhello\r\n0;chunk-signature=00\r\n\r\n",
          "0\r\nx-amz-checksum-crc32:!!!\r\n\r\n",
          "0\r\nx-amz-checksum-crc32:AAAAAA==\r\nx-amz-trailer-signature:00\r\n\r\n",
          "0\r\n" + std::string(5000, 'x') + "\r\n\r\n",
          "0\r\n" +
              [] {
                // Repeats the same trailer field 40 times, to try the limit on the number of
                // fields and not on their size.
                std::string t;
                for (int k = 0; k < 40; k++) t += "x-amz-checksum-crc32:AAAAAA==\r\n";
                return t;
              }() +
              "\r\n",
          "-5\r\nhello\r\n0\r\n\r\n",
      };
      // Mode and framing are drawn independently, so modes that expect signed chunks also meet
      // chunks with no signature or a false one.
      static const std::vector<std::string> modes = {
          "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
          "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"};
      // Only "5" agrees with the "hello" in the chunks; the others contradict it or are not usable
      // lengths.
      static const std::vector<std::string> decoded = {"5", "0", "-1", "99999999999999999999", "x"};
      hash = pick(modes);
      body = pick(chunked);
      headers.push_back({"content-encoding", "aws-chunked"});
      headers.push_back({"x-amz-decoded-content-length", pick(decoded)});
      if (rng() % 2) headers.push_back({"x-amz-trailer", "x-amz-checksum-crc32"});
    }
    std::string raw = SignedRaw(method, path, query, body, headers, hash, declared);
    // Path and header are cut short because keys reach 1025 bytes and one header value 5000; only
    // the first extra header is named.
    std::string what = fmt::format(
        "#{} {} {}?{} [{}]", i, method, path.substr(0, 80), query,
        headers.empty() ? "" : headers[0].first + ": " + headers[0].second.substr(0, 40));
    auto r = Exchange(raw, method == "HEAD");
    CheckAnswer(r, what, true);
    // A fatal failure in CheckAnswer leaves only that function. Without this line the loop would
    // go on, waiting up to ten seconds for each further stall.
    if (::testing::Test::HasFatalFailure()) return;
    // Checking after each hundred requests narrows a server that stopped serving down to the last
    // hundred.
    if (i % 100 == 99) ExpectServing();
  }
  ExpectServing();
}

TEST_F(HostileTest, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  // The body of a refused request holds a complete, signed request. Were the
  // server to go on reading the connection after the refusal, it would run it.
  std::string smuggled = SignedRaw("DELETE", "/fuzz-bucket/src");
  // Each entry declares the true length of its body, so the smuggled request is plainly part of it
  // and must not be run.
  const std::vector<std::string> refused = {
      SignedRaw("PUT", "/UPPER/x", "", smuggled),           // bad bucket name
      SignedRaw("PUT", "/fuzz-bucket/x", "acl", smuggled),  // unknown sub-resource
      SignedRaw("PUT", "/fuzz-bucket/x", "", smuggled, {{"content-md5", "!!"}}),  // bad digest
      SignedRaw("POST", "/fuzz-bucket", "delete", smuggled),                      // no Content-MD5
      SignedRaw("PATCH", "/fuzz-bucket/x", "", smuggled),  // method not allowed
  };
  for (const auto& raw : refused) {
    int fd = Connect();
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    std::string carry;
    // The carry matters here: a second answer arriving in the same read as the first would be lost
    // without it, and the check below would pass wrongly.
    Response first = ReadResponse(fd, false, &carry);
    CheckAnswer(first, raw.substr(0, 60), true);
    EXPECT_GE(first.status, 400) << raw.substr(0, 60);
    EXPECT_EQ(first.H("connection"), "close") << raw.substr(0, 60);
    Response second = ReadResponse(fd, false, &carry);
    EXPECT_FALSE(second.parsed) << "a second answer on the connection: " << second.status;
    ::close(fd);
  }
  // The object survives only if the DELETE hidden in the bodies never ran.
  EXPECT_EQ(Signed("HEAD", "/fuzz-bucket/src").status, 200);
  // A body that was read is followed by the next request, as pipelining wants.
  std::string two = SignedRaw("PUT", "/fuzz-bucket/pipelined", "", "abc") +
                    SignedRaw("GET", "/fuzz-bucket/pipelined");
  int fd = Connect();
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string carry;
  EXPECT_EQ(ReadResponse(fd, false, &carry).status, 200);
  Response got = ReadResponse(fd, false, &carry);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "abc");
  ::close(fd);
}

// A PUT with a chunked body whose framing is broken, or whose chunk
// extension or trailer section is over its cap, is the client's fault: 400
// with S3's error document, nothing stored, and the server goes on serving.
TEST_F(HostileTest, BrokenChunkedFramingAnswersS3Errors) {
  // Turns a signed request with an empty body into a chunked one by replacing its final
  // content-length header. The signature still holds because that header is not signed.
  auto chunked = [&](const std::string& key, const std::string& body) {
    std::string raw = SignedRaw("PUT", "/fuzz-bucket/" + key);
    const std::string tail = "content-length: 0\r\n\r\n";
    EXPECT_TRUE(raw.ends_with(tail));
    return raw.substr(0, raw.size() - tail.size()) + "transfer-encoding: chunked\r\n\r\n" + body;
  };
  std::string many_fields;
  // 2000 fields of 8 bytes make 16000 bytes, far less than the single oversized field below, and
  // still have to be refused.
  for (int i = 0; i < 2000; i++) many_fields += "x-f: v\r\n";
  // The "2^64" size is a 1 followed by sixteen hex zeros. In a 64-bit counter it would wrap to 0
  // and look like the final chunk.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not hex", "zz\r\nhello\r\n0\r\n\r\n"},
      {"negative", "-1\r\nhello\r\n0\r\n\r\n"},
      {"space after the size", "5 \r\nhello\r\n0\r\n\r\n"},
      {"2^64", "10000000000000000\r\nhello\r\n0\r\n\r\n"},
      {"data not followed by CRLF", "5\r\nhelloXX0\r\n\r\n"},
      {"huge extension", "5;" + std::string(300000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
      {"trailer field over 64 KiB",
       "5\r\nhello\r\n0\r\nx-big: " + std::string(70000, 'v') + "\r\n\r\n"},
      {"many small trailer fields", "5\r\nhello\r\n0\r\n" + many_fields + "\r\n"},
  };
  for (const auto& [name, body] : bad) {
    SCOPED_TRACE(name);
    auto r = Exchange(chunked("framing", body));
    CheckAnswer(r, name, true);
    // Stricter than CheckAnswer, which would accept a closed connection: here an actual answer is
    // required.
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("<Code>InvalidRequest</Code>"), std::string::npos) << r.body;
    // In the trailer cases all of "hello" arrives before the fault, so the upload must not be
    // stored until the trailer section has been read.
    EXPECT_EQ(Signed("HEAD", "/fuzz-bucket/framing").status, 404);
  }
  // A short extension and a small trailer are legal and must not end up in the data. This has to
  // follow the loop, which expects the same key to be absent.
  auto good = Exchange(chunked("framing", "5;a=b\r\nhello\r\n0\r\nx-t: 1\r\n\r\n"));
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(Signed("GET", "/fuzz-bucket/framing").body, "hello");
  ExpectServing();
}

// response-* overrides are copied into headers without any control byte.
TEST_F(HostileTest, ResponseOverridesDropControlBytes) {
  // The value becomes "a", the bytes 0x01 to 0x1f, "ok" and DEL. Of the control bytes only the tab
  // may remain in a header, which leaves "a", a tab and "ok".
  std::string raw_value = "a", encoded, want;
  for (int b = 1; b < 0x20; b++) raw_value.push_back(static_cast<char>(b));
  raw_value += "ok\x7f";
  // Each byte is percent-encoded, so the request itself stays well formed (a tab is sent as %09)
  // and the control bytes appear only once the server decodes the query.
  for (unsigned char ch : raw_value) encoded += fmt::format("%{:02X}", ch);
  want = "a\tok";
  for (const char* q : {"response-content-disposition", "response-content-type",
                        "response-cache-control", "response-expires"}) {
    auto r = Signed("GET", "/fuzz-bucket/src", std::string(q) + "=" + encoded);
    CheckAnswer(r, q, true);
    ASSERT_EQ(r.status, 200) << q;
    // Removes the nine characters of "response-": "response-content-type" sets the header
    // "content-type".
    std::string header = std::string(q).substr(9);
    EXPECT_EQ(r.H(header), want) << q;
  }
}

TEST_F(HostileTest, LayerValuesNeverInjectHeadersOrBreakXML) {
  for (const char* m : {"GET", "HEAD"}) {
    auto r = Signed(m, "/fuzz-bucket/poison");
    CheckAnswer(r, std::string(m) + " poison", true);
    // Needed beside CheckAnswer, which lets an unparsed answer pass; a header that broke the
    // response would leave the status at 0.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.H("x-amz-meta-ok"), "vX-Injected: value");  // CR/LF dropped, one header
    EXPECT_EQ(r.H("x-amz-meta-sp ace"), "");
  }
  for (const char* q : {"prefix=poison", "prefix=poison&encoding-type=url"}) {
    auto r = Signed("GET", "/fuzz-bucket", q);
    CheckAnswer(r, q, true);
    EXPECT_EQ(r.status, 200);
    bool url = std::string(q).find("url") != std::string::npos;
    // With encoding-type=url the raw bytes come back percent-encoded, FF as %FF. Without it, each
    // byte that is not UTF-8 becomes the replacement character U+FFFD and the metacharacters
    // become entities.
    EXPECT_NE(
        r.body.find(url ? "%FF%FE%3C%26%3E%01" : "\xef\xbf\xbd\xef\xbf\xbd&lt;&amp;&gt;&#x1;"),
        std::string::npos)
        << r.body;
  }
  // Names the request made up are echoed in error documents safely.
  auto r = Signed("GET", "/fuzz-bucket/%ff%3C%26");
  CheckAnswer(r, "invalid key", true);
  EXPECT_EQ(r.status, 400);
  auto del =
      Signed("POST", "/fuzz-bucket", "delete", "<Delete><Object><Key>\xff<</Key></Object></Delete>",
             {{"content-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  // Only the form of the answer is checked, not its status, since the request is wrong in more
  // than one way.
  CheckAnswer(del, "multi-delete", true);
}

TEST_F(HostileTest, PartNumberServesObjectsAsSinglePartObjects) {
  auto one = Signed("GET", "/fuzz-bucket/src", "partNumber=1");
  // The whole object counts as part 1 and is still sent as partial content: ten bytes give "bytes
  // 0-9/10".
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "0123456789");
  EXPECT_EQ(one.H("content-range"), "bytes 0-9/10");
  auto head = Signed("HEAD", "/fuzz-bucket/src", "partNumber=1");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.H("content-length"), "10");
  auto two = Signed("GET", "/fuzz-bucket/src", "partNumber=2");
  // The object has just one part, so part 2 is valid as a number but does not exist. That is a 416
  // with its own code, unlike the numbers below, which are out of range or not numbers and give
  // 400.
  EXPECT_EQ(two.status, 416);
  EXPECT_NE(two.body.find("<Code>InvalidPartNumber</Code>"), std::string::npos);
  EXPECT_EQ(two.H("content-range"), "");
  for (const char* bad : {"partNumber=0", "partNumber=10001", "partNumber=x"}) {
    auto r = Signed("GET", "/fuzz-bucket/src", bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  // A part number and a range both select bytes, so asking for both is refused and neither takes
  // precedence.
  auto both = Signed("GET", "/fuzz-bucket/src", "partNumber=1", "", {{"range", "bytes=0-1"}});
  EXPECT_EQ(both.status, 400);
  EXPECT_NE(both.body.find("<Code>InvalidRequest</Code>"), std::string::npos);
  ASSERT_EQ(Signed("PUT", "/fuzz-bucket/empty").status, 200);
  auto empty = Signed("GET", "/fuzz-bucket/empty", "partNumber=1");
  // An empty object has no first or last byte to name in a content-range, so the answer is a plain
  // 200.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // "//key" names an object without a bucket.
  EXPECT_EQ(Signed("GET", "//src").status, 400);
}

TEST_F(HostileTest, SlowClientsAreCutOffWithoutStarvingOthers) {
  // Slow heads: a byte every 100 ms never completes within the head time-out.
  std::vector<std::jthread> slow;
  // Atomic because the eight client threads all add to it.
  std::atomic<int> answered_or_closed{0};
  for (int i = 0; i < 8; i++) {
    slow.emplace_back([this, &answered_or_closed] {
      int fd = Connect();
      std::string head = "GET /fuzz-bucket HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      auto until = std::chrono::steady_clock::now() + 5s;
      // 44 bytes of head and 200 of filler would take over 24 seconds at this pace; the
      // five-second bound ends the loop if the server does not.
      for (char ch : head + std::string(200, 'z')) {
        if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd, POLLIN, 0};
        // The poll is both the 100 ms pause between bytes and the check for an answer or a close.
        if (::poll(&p, 1, 100) > 0) break;  // the server answered or closed
        if (std::chrono::steady_clock::now() > until) break;
      }
      Response r = ReadResponse(fd, false);
      // A close or a 408 counts as being cut off; a stall or any other status does not.
      if (!r.stalled && (!r.parsed || r.status == 408)) answered_or_closed++;
      ::close(fd);
    });
  }
  // Meanwhile ordinary requests are served.
  for (int i = 0; i < 5; i++) ExpectServing();
  // Destroying a jthread joins it, so all eight clients have finished before the counter is read.
  slow.clear();
  EXPECT_EQ(answered_or_closed.load(), 8);

  // A body that stops arriving ends in an answer or a close, not a hang.
  {
    int fd = Connect();
    // Declares 100 bytes while 15 are sent, so the server is left waiting for 85 that never come.
    std::string raw = SignedRaw("PUT", "/fuzz-bucket/stalled", "", "", {}, "UNSIGNED-PAYLOAD", 100);
    raw += "only part of it";
    ASSERT_GT(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), 0);
    Response r = ReadResponse(fd, false);
    ::close(fd);
    CheckAnswer(r, "stalled body", true);
    if (r.parsed) {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find("<Code>RequestTimeout</Code>"), std::string::npos) << r.body;
    }
    EXPECT_EQ(Signed("HEAD", "/fuzz-bucket/stalled").status, 404);  // nothing stored
  }
  // An idle keep-alive connection is closed by the server.
  {
    int fd = Connect();
    pollfd p{fd, POLLIN, 0};
    // Nothing is sent on this connection. The wait of ten seconds is far longer than the idle
    // time-out of 300 ms.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char b;
    // A result of 0 is an orderly close; an unasked answer would give 1 and a reset -1.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
  }
  ExpectServing();
}

}  // namespace
}  // namespace nyrda::s3
