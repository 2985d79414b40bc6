#include "platform/s3/api_server.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/digest/digest.h"
#include "platform/encoding/encoding.h"
#include "platform/s3/auth/sigv4.h"
#include "platform/s3/xml.h"
#include "testing/s3mem/memory_layer.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3 {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

const Credentials kCreds{"test-access-key", "test-secret-key-0123456789"};

// The in-memory layer with hooks for the failure paths of the framework.
class HookLayer : public s3mem::MemoryLayer {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> fail_mid_get{false};
  std::atomic<bool> fail_get_early{false};
  std::atomic<int> get_length_error{0};  // bytes more (or fewer) than asked for
  std::atomic<bool> empty_etags{false};  // objects described without an ETag
  std::atomic<bool> unknown_error{false};
  std::atomic<bool> slow_complete{false};
  std::atomic<bool> fail_complete{false};
  std::string v2_token;  // next token the V2 listing hands out (may hold NUL)
  std::string last_v2_token_seen;
  std::shared_ptr<PutReader> kept;  // a body kept past its request
  std::atomic<bool> reading{false};
  std::jthread reader;
  std::mutex read_mu;
  std::condition_variable read_cv;
  std::string read_by_layer;
  bool refused = false;  // under read_mu

  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& b) override {
    calls++;
    if (unknown_error) return std::unexpected(Error("disk on fire"));
    return MemoryLayer::GetBucketInfo(ctx, b);
  }
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& b,
                                   const std::string& o) override {
    auto oi = MemoryLayer::GetObjectInfo(ctx, b, o);
    if (oi && empty_etags) oi->etag.clear();
    return oi;
  }
  Status GetObject(const Context& ctx, const std::string& b, const std::string& o, int64_t start,
                   int64_t length, io::Writer& w, const std::string& etag) override {
    calls++;
    if (fail_get_early) return std::unexpected(ObjectNotFound(b, o));
    if (fail_mid_get) {
      NY_RETURN_IF_ERROR(io::WriteAll(w, io::AsBytes("partial")));
      return std::unexpected(Error("network went away"));
    }
    if (int extra = get_length_error) {
      auto info = MemoryLayer::GetObjectInfo(ctx, b, o);
      if (!info) return std::unexpected(info.error());
      int64_t asked = length < 0 ? info->size - start : length;
      // What was asked for (or less) first, then the surplus on its own.
      int64_t first = extra < 0 ? asked + extra : asked;
      NY_RETURN_IF_ERROR(
          io::WriteAll(w, io::AsBytes(std::string(static_cast<size_t>(first), 'x'))));
      if (extra > 0) {
        return io::WriteAll(w, io::AsBytes(std::string(static_cast<size_t>(extra), 'x')));
      }
      return Ok();
    }
    return MemoryLayer::GetObject(ctx, b, o, start, length, w, etag);
  }
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& b,
                                          const std::string& prefix, const std::string& token,
                                          const std::string& d, int max, bool owner,
                                          const std::string& sa) override {
    calls++;
    last_v2_token_seen = token;
    auto r = MemoryLayer::ListObjectsV2(ctx, b, prefix, token, d, max, owner, sa);
    if (r && empty_etags) {
      for (auto& oi : r->objects) oi.etag.clear();
    }
    if (r && !v2_token.empty()) {
      r->is_truncated = true;
      r->next_continuation_token = v2_token;
    }
    return r;
  }
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& b,
                                             const std::string& o, const std::string& id,
                                             const std::vector<CompletePart>& parts) override {
    calls++;
    if (slow_complete) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fail_complete) return std::unexpected(Error("upload failed at the end"));
    completed_with.clear();
    for (const auto& p : parts) completed_with.push_back(p.etag);
    if (!empty_etags) return MemoryLayer::CompleteMultipartUpload(ctx, b, o, id, parts);
    auto stored = MemoryLayer::ListObjectParts(ctx, b, o, id, 0, 10000);
    if (!stored) return std::unexpected(stored.error());
    std::vector<CompletePart> real;
    for (const auto& p : stored->parts) real.push_back({p.part_number, p.etag});
    auto oi = MemoryLayer::CompleteMultipartUpload(ctx, b, o, id, real);
    if (oi) oi->etag.clear();
    return oi;
  }
  Result<ObjectInfo> PutObject(const Context& ctx, const std::string& b, const std::string& o,
                               PutReader& r, const Metadata& m) override {
    calls++;
    if (o == "keep") kept = r.Share();
    if (o == "refuse-while-reading") {
      // Refuses at once while a thread of the layer still reads the body.
      auto shared = r.Share();
      reading = true;
      reader = std::jthread([this, shared] {
        io::Bytes buf(4);
        for (;;) {
          auto n = shared->Read(buf);
          if (!n) break;
          std::lock_guard<std::mutex> g(read_mu);
          read_by_layer.append(io::AsString(io::ConstByteSpan(buf).first(*n)));
          read_cv.notify_all();
        }
        reading = false;
      });
      // Returns once the first piece was read, while the thread goes on to
      // wait for the second (it usually is inside that read by then).
      std::unique_lock<std::mutex> l(read_mu);
      read_cv.wait(l, [&] { return read_by_layer.size() >= 4; });
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      l.lock();
      refused = true;
      read_cv.notify_all();
      return std::unexpected(Error("refused"));
    }
    auto oi = MemoryLayer::PutObject(ctx, b, o, r, m);
    if (oi && empty_etags) oi->etag.clear();
    return oi;
  }
  // With empty_etags the layer describes objects and parts as the gateway's
  // does: without ETags, and a completion's part list must carry them empty.
  Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& b, const std::string& o,
                                 const std::string& id, int part, PutReader& r) override {
    auto pi = MemoryLayer::PutObjectPart(ctx, b, o, id, part, r);
    if (pi && empty_etags) pi->etag.clear();
    return pi;
  }
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& b,
                                        const std::string& o, const std::string& id, int marker,
                                        int max) override {
    auto r = MemoryLayer::ListObjectParts(ctx, b, o, id, marker, max);
    if (r && empty_etags) {
      for (auto& p : r->parts) p.etag.clear();
    }
    return r;
  }
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& sb, const std::string& so,
                                const std::string& db, const std::string& dobj,
                                const ObjectInfo& info) override {
    ObjectInfo source = info;
    if (empty_etags) {
      // The memory layer finds the source's version by its real ETag.
      auto real = MemoryLayer::GetObjectInfo(ctx, sb, so);
      if (real) source.etag = real->etag;
    }
    auto oi = MemoryLayer::CopyObject(ctx, sb, so, db, dobj, source);
    if (oi && empty_etags) oi->etag.clear();
    return oi;
  }
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& b,
                                      const std::string& prefix, const std::string& marker,
                                      const std::string& d, int max) override {
    auto r = MemoryLayer::ListObjects(ctx, b, prefix, marker, d, max);
    if (r && empty_etags) {
      for (auto& oi : r->objects) oi.etag.clear();
    }
    return r;
  }
  std::vector<std::string> completed_with;  // the part ETags of the last completion
};

// base64 of the MD5 of s, as Content-MD5 carries it.
std::string MD5(const std::string& s) {
  const std::string d = digest::Sum(EVP_md5(), s);
  return encoding::Base64StdEncode(std::as_bytes(std::span(d)));
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  bool closed = false;  // the connection ended before a full response
  std::string H(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class APIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = std::make_shared<HookLayer>();
    APIConfig cfg;
    cfg.credentials = kCreds;
    cfg.keep_alive_interval = std::chrono::milliseconds(50);
    cfg.domains = {"s3.test"};
    auto s = APIServer::New(cfg, layer_);
    ASSERT_OK(s);
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override { server_->Stop(); }

  // Sends a signed request (UNSIGNED-PAYLOAD unless sha is given) and reads the answer.
  Response Do(const std::string& method, const std::string& path, const std::string& query = "",
              const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {},
              const Credentials& creds = kCreds) {
    auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.raw_query = query;
    bool has_host = false;
    for (auto& h : headers) has_host |= h.first == "host";
    if (!has_host) req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
    for (auto& h : headers) req.headers.push_back(h);
    auth::SignRequest(req, {creds.access_key, creds.secret_key}, sign_region_,
                      std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
    std::string raw = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
    raw += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Exchange(raw, method == "HEAD");
  }

  Response Exchange(const std::string& raw, bool head = false) {
    net::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
    boost::system::error_code wec;
    net::write(sock, net::buffer(raw), wec);  // the server may answer before reading it all
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.skip(head);
    boost::system::error_code ec;
    bhttp::read(sock, buf, p, ec);
    Response r;
    r.closed = static_cast<bool>(ec);
    r.status = p.get().result_int();
    for (const auto& f : p.get())
      r.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = p.get().body();
    return r;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string Code(const std::string& xml) {
    auto a = xml.find("<Code>"), b = xml.find("</Code>");
    if (a == std::string::npos || b == std::string::npos) return "";
    return xml.substr(a + 6, b - a - 6);
  }

  std::shared_ptr<HookLayer> layer_;
  std::unique_ptr<APIServer> server_;
  std::string sign_region_ = "us-east-1";
};

TEST(Names, Buckets) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},   {"my-bucket.1", true},  {"ab", false},  {"Abc", false},  {"a_b", false},
      {"a..b", false}, {"-ab", false},         {"ab-", false}, {"a/b", false},  {"..", false},
      {"a.-b", false}, {"192.168.1.1", false}, {"", false},    {"abc.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidBucketName(c.name), c.ok) << c.name;
  EXPECT_TRUE(IsValidBucketName(std::string(63, 'a')));
  EXPECT_FALSE(IsValidBucketName(std::string(64, 'a')));
}

TEST(Names, Objects) {
  EXPECT_TRUE(IsValidObjectName("a/b/c.txt"));
  EXPECT_TRUE(IsValidObjectName("\xc3\xa9t\xc3\xa9"));  // "été"
  EXPECT_TRUE(IsValidObjectName("\xf0\x9f\x98\x80"));   // an emoji
  EXPECT_FALSE(IsValidObjectName(""));
  EXPECT_FALSE(IsValidObjectName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsValidObjectName("\xff"));
  EXPECT_FALSE(IsValidObjectName("\xc0\xaf"));      // overlong
  EXPECT_FALSE(IsValidObjectName("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidObjectName("\xe2\x82"));      // cut short
  EXPECT_TRUE(IsValidObjectName(std::string(1024, 'k')));
  EXPECT_FALSE(IsValidObjectName(std::string(1025, 'k')));
  // Control characters: refused, but a delete may still name them.
  for (std::string key : {"a\x01", "\nb", "t\tt", "d\x7f", "\x1f"}) {
    EXPECT_FALSE(IsValidObjectName(key)) << key;
    EXPECT_TRUE(IsRemovableObjectName(key)) << key;
  }
  EXPECT_FALSE(IsRemovableObjectName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsRemovableObjectName("\xff"));
  EXPECT_TRUE(
      IsValidObjectName("a\xc2\x85"
                        "b"));  // U+0085 is not a C0 control
}

TEST(Range, Parse) {
  struct Case {
    const char* header;
    int64_t size;
    int kind;  // 0 whole, 1 range, 2 unsatisfiable
    int64_t start, length;
  };
  const Case cases[] = {
      {"bytes=0-9", 100, 1, 0, 10},
      {"bytes=10-", 100, 1, 10, 90},
      {"bytes=-10", 100, 1, 90, 10},
      {"bytes=-200", 100, 1, 0, 100},
      {"bytes=90-200", 100, 1, 90, 10},
      {"bytes=100-", 100, 2, 0, 0},
      {"bytes=100-200", 100, 2, 0, 0},
      {"bytes=-0", 100, 2, 0, 0},
      {"bytes=0-", 0, 2, 0, 0},
      {"bytes=5-1", 100, 0, 0, 0},
      {"bytes=a-b", 100, 0, 0, 0},
      {"items=0-1", 100, 0, 0, 0},
      {"bytes=0-1,3-4", 100, 0, 0, 0},
      // Numbers past int64 mean what any other position past the end means.
      {"bytes=0-18446744073709551615", 100, 1, 0, 100},
      {"bytes=0-999999999999999999", 100, 1, 0, 100},
      {"bytes=10-99999999999999999999999999", 100, 1, 10, 90},
      {"bytes=-99999999999999999999", 100, 1, 0, 100},
      {"bytes=99999999999999999999-", 100, 2, 0, 0},
      {"bytes=99999999999999999999-99999999999999999999", 100, 2, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.header, c.size);
    if (c.kind == 2) {
      ASSERT_FALSE(r.has_value()) << c.header;
      EXPECT_TRUE(r.error().Has(kInvalidRange)) << c.header;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.header;
    if (c.kind == 0) {
      EXPECT_FALSE(r->has_value()) << c.header;
    } else {
      ASSERT_TRUE(r->has_value()) << c.header;
      EXPECT_EQ((*r)->start, c.start) << c.header;
      EXPECT_EQ((*r)->length, c.length) << c.header;
    }
  }
}

TEST(XML, Escaping) {
  EXPECT_EQ(XMLEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(XMLEscape(std::string("x\x01y", 3)), "x&#x1;y");
  // Bytes XML cannot carry become U+FFFD; valid sequences pass unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xff", "\xef\xbf\xbd"},
      {"a\xc0\xaf"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},                                                     // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xef\xbf\xbe", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // U+FFFE
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},  // é and an emoji
  };
  for (const auto& c : cases) EXPECT_EQ(XMLEscape(c.in), c.out) << c.in;
  XMLWriter w;
  w.Open("A", "ns").Elem("B", "1<2");
  EXPECT_EQ(w.Finish(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<A xmlns=\"ns\"><B>1&lt;2</B></A>");
}

TEST(APIServerConfig, RefusesEmptyKeys) {
  APIConfig cfg;
  cfg.credentials = {"", "secret"};
  EXPECT_FALSE(APIServer::New(cfg, std::make_shared<s3mem::MemoryLayer>()).has_value());
  cfg.credentials = {"access", ""};
  EXPECT_FALSE(APIServer::New(cfg, std::make_shared<s3mem::MemoryLayer>()).has_value());
}

// Clients such as s3cmd fail on a HEAD or GET answer without an ETag header,
// so an object that has none is answered with the empty quoted ETag.
TEST_F(APIServerTest, ObjectsWithoutETagAnswerTheEmptyOne) {
  ASSERT_EQ(Do("PUT", "/bucket-one").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-one/k", "", "data").status, 200);
  layer_->empty_etags = true;
  for (const char* method : {"HEAD", "GET"}) {
    auto r = Do(method, "/bucket-one/k");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.H("etag"), "\"\"") << method;
  }
  // The empty ETag sent back names the object (aws s3 cp makes its ranged
  // GETs conditional on the ETag of its first answer); an empty value does not.
  auto ranged = Do("GET", "/bucket-one/k", "", "", {{"range", "bytes=1-2"}, {"if-match", "\"\""}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "at");
  EXPECT_EQ(Do("GET", "/bucket-one/k", "", "", {{"if-none-match", "\"\""}}).status, 304);
  EXPECT_EQ(Do("GET", "/bucket-one/k", "", "", {{"if-match", "\"abc\""}}).status, 412);
  layer_->empty_etags = false;
}

// Every answer that names an object's or a part's ETag names the layer's,
// the empty one included, so that the ETag a client was given by a PUT, a
// part, a copy or a completion is the one HEAD, GET and listings show, and
// If-Match with it holds.
TEST_F(APIServerTest, ETagsAgreeAcrossAnswers) {
  ASSERT_EQ(Do("PUT", "/bucket-etag").status, 200);
  auto tag_in = [](const std::string& xml) {
    auto a = xml.find("<ETag>"), b = xml.find("</ETag>");
    if (a == std::string::npos || b == std::string::npos) return std::string("(none)");
    std::string t = xml.substr(a + 6, b - a - 6);
    for (size_t p; (p = t.find("&quot;")) != std::string::npos;) t.replace(p, 6, "\"");
    return t;
  };
  for (bool empty : {false, true}) {
    layer_->empty_etags = empty;
    const std::string what = empty ? "layer without ETags" : "layer with ETags";
    // Every key's ETag as HEAD, GET, both listings and If-Match see it.
    auto expect_shown = [&](const std::string& key, const std::string& etag, const char* how) {
      EXPECT_EQ(Do("HEAD", "/bucket-etag/" + key).H("etag"), etag) << what << " " << how;
      EXPECT_EQ(Do("GET", "/bucket-etag/" + key).H("etag"), etag) << what << " " << how;
      for (const std::string q : {"prefix=" + key, "list-type=2&prefix=" + key}) {
        EXPECT_EQ(tag_in(Do("GET", "/bucket-etag", q).body), etag)
            << what << " " << how << " " << q;
      }
      EXPECT_EQ(Do("GET", "/bucket-etag/" + key, "", "", {{"if-match", etag}}).status, 200)
          << what << " " << how;
      EXPECT_EQ(Do("GET", "/bucket-etag/" + key, "", "", {{"if-none-match", etag}}).status, 304)
          << what << " " << how;
    };
    auto put = Do("PUT", "/bucket-etag/put", "", "put body");
    ASSERT_EQ(put.status, 200) << what;
    EXPECT_EQ(put.H("etag") == "\"\"", empty) << what << ": " << put.H("etag");
    expect_shown("put", put.H("etag"), "put");

    auto copy = Do("PUT", "/bucket-etag/copy", "", "", {{"x-amz-copy-source", "/bucket-etag/put"}});
    ASSERT_EQ(copy.status, 200) << what << copy.body;
    expect_shown("copy", tag_in(copy.body), "copy");

    auto init = Do("POST", "/bucket-etag/multi", "uploads");
    auto a = init.body.find("<UploadId>"), b = init.body.find("</UploadId>");
    ASSERT_NE(a, std::string::npos) << init.body;
    std::string id = init.body.substr(a + 10, b - a - 10);
    auto part = Do("PUT", "/bucket-etag/multi", "partNumber=1&uploadId=" + id, "part body");
    ASSERT_EQ(part.status, 200) << what;
    EXPECT_EQ(part.H("etag") == "\"\"", empty) << what << ": " << part.H("etag");
    EXPECT_EQ(tag_in(Do("GET", "/bucket-etag/multi", "uploadId=" + id).body), part.H("etag"))
        << what;
    // The part's ETag as the client got it, "" too, goes back in the part list.
    auto done = Do("POST", "/bucket-etag/multi", "uploadId=" + id,
                   "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                       part.H("etag") + "</ETag></Part></CompleteMultipartUpload>");
    ASSERT_EQ(done.status, 200) << what << done.body;
    ASSERT_EQ(layer_->completed_with.size(), 1u);
    EXPECT_EQ(layer_->completed_with[0], empty ? "" : part.H("etag").substr(1, 32)) << what;
    expect_shown("multi", tag_in(done.body), "completion");
  }
  layer_->empty_etags = false;
}

// A key with a control character is refused alike by every request that
// writes or reads it; a delete of such a key (stored before they were
// refused) still reaches the layer.
TEST_F(APIServerTest, KeysWithControlCharactersAreRefused) {
  ASSERT_EQ(Do("PUT", "/bucket-ctl").status, 200);
  const std::string src_ok = "/bucket-ctl/plain";
  ASSERT_EQ(Do("PUT", src_ok, "", "x").status, 200);
  for (const char* key :
       {"a%01b", "%0Aline", "tab%09", "del%7F", "esc%1B[0m", "%0D%0AX-Injected:%201"}) {
    const std::string path = std::string("/bucket-ctl/") + key;
    struct Case {
      std::string method, path, query;
      std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {"PUT", path, "", {}},
        {"GET", path, "", {}},
        {"HEAD", path, "", {}},
        {"POST", path, "uploads", {}},
        {"PUT", path, "", {{"x-amz-copy-source", src_ok}}},
        {"PUT", "/bucket-ctl/copy", "", {{"x-amz-copy-source", path}}},
    };
    for (const auto& c : cases) {
      auto r = Do(c.method, c.path, c.query, c.method == "PUT" ? "data" : "", c.headers);
      EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.query;
      if (c.method != "HEAD")
        EXPECT_EQ(Code(r.body), "InvalidObjectName") << c.method << " " << key;
    }
    EXPECT_EQ(Do("DELETE", path).status, 204) << key;
  }
  EXPECT_EQ(Do("GET", "/bucket-ctl/copy").status, 404);
  // One stored under such a key (through the layer itself) can be deleted.
  s3mem::MemoryLayer& base = *layer_;
  struct Body : PutReader {
    io::BytesReader r{std::string_view("old")};
    Result<size_t> Read(io::ByteSpan b) override { return r.Read(b); }
    std::string SHA256HexString() const override { return ""; }
    std::string MD5HexString() const override { return ""; }
    int64_t Size() const override { return 3; }
    void Cancel(const Error&) override {}
  } body;
  ASSERT_TRUE(base.PutObject(Context::Background(), "bucket-ctl", "old\x01key", body, {}));
  const std::string doc = "<Delete><Object><Key>old&#x1;key</Key></Object></Delete>";
  auto del = Do("POST", "/bucket-ctl", "delete", doc, {{"content-md5", MD5(doc)}});
  EXPECT_EQ(del.status, 200);
  EXPECT_THAT(del.body, ::testing::HasSubstr("<Deleted>"));
  EXPECT_FALSE(base.GetObjectInfo(Context::Background(), "bucket-ctl", "old\x01key").has_value());
}

TEST_F(APIServerTest, BucketsObjectsRangesAndMetadata) {
  EXPECT_EQ(Do("PUT", "/bucket-one").status, 200);
  EXPECT_EQ(Code(Do("PUT", "/bucket-one").body), "BucketAlreadyOwnedByYou");
  auto list = Do("GET", "/");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, ::testing::HasSubstr("<Name>bucket-one</Name>"));

  auto put = Do("PUT", "/bucket-one/dir/hello.txt", "", "0123456789",
                {{"content-type", "text/plain"}, {"x-amz-meta-color", "blue"}});
  EXPECT_EQ(put.status, 200);
  EXPECT_FALSE(put.H("etag").empty());

  auto get = Do("GET", "/bucket-one/dir/hello.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "0123456789");
  EXPECT_EQ(get.H("content-type"), "text/plain");
  EXPECT_EQ(get.H("x-amz-meta-color"), "blue");

  auto part = Do("GET", "/bucket-one/dir/hello.txt", "", "", {{"range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.H("content-range"), "bytes 2-4/10");

  auto bad = Do("GET", "/bucket-one/dir/hello.txt", "", "", {{"range", "bytes=10-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(Code(bad.body), "InvalidRange");
  EXPECT_EQ(bad.H("content-range"), "bytes */10");

  auto head = Do("HEAD", "/bucket-one/dir/hello.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.H("content-length"), "10");

  auto over =
      Do("GET", "/bucket-one/dir/hello.txt",
         "response-content-type=application%2Fx-test&response-content-disposition=attachment");
  EXPECT_EQ(over.H("content-type"), "application/x-test");
  EXPECT_EQ(over.H("content-disposition"), "attachment");

  std::string etag = get.H("etag");
  if (!etag.empty()) {
    EXPECT_EQ(Do("GET", "/bucket-one/dir/hello.txt", "", "", {{"if-none-match", etag}}).status,
              304);
    EXPECT_EQ(Do("GET", "/bucket-one/dir/hello.txt", "", "", {{"if-match", "\"other\""}}).status,
              412);
  }
  EXPECT_EQ(Code(Do("GET", "/bucket-one/missing").body), "NoSuchKey");
  EXPECT_EQ(Code(Do("GET", "/no-such-bucket/x").body), "NoSuchBucket");
  EXPECT_EQ(Do("DELETE", "/bucket-one/missing").status, 204);
  EXPECT_EQ(Code(Do("DELETE", "/bucket-one").body), "BucketNotEmpty");
  EXPECT_EQ(Do("DELETE", "/bucket-one/dir/hello.txt").status, 204);
  EXPECT_EQ(Do("DELETE", "/bucket-one").status, 204);
}

TEST_F(APIServerTest, ErrorsBeforeTheLayer) {
  int before = layer_->calls;
  struct Case {
    std::string method, path, query;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"GET", "/bu%2Fcket/key", "", 400, "InvalidBucketName"},
      {"GET", "/a..b/key", "", 400, "InvalidBucketName"},
      {"PUT", "/UPPER", "", 400, "InvalidBucketName"},
      {"GET", "/bucket-x/a%00b", "", 400, "InvalidObjectName"},
      // Keys that are not valid UTF-8 (bad byte, overlong, surrogate, cut).
      {"GET", "/bucket-x/%ff%fe", "", 400, "InvalidObjectName"},
      {"GET", "/bucket-x/%c0%af", "", 400, "InvalidObjectName"},
      {"GET", "/bucket-x/%ed%a0%80", "", 400, "InvalidObjectName"},
      {"GET", "/bucket-x/ok%e2%82", "", 400, "InvalidObjectName"},
      {"GET", "/bucket-x/" + std::string(1100, 'k'), "", 400, "InvalidObjectName"},
      {"GET", "/bucket-x", "acl", 501, "NotImplemented"},
      {"GET", "/bucket-x/key", "tagging", 501, "NotImplemented"},
      {"PUT", "/bucket-x", "versioning", 501, "NotImplemented"},
      {"GET", "/bucket-x", "max-keys=abc", 400, "InvalidArgument"},
      {"GET", "/bucket-x", "max-keys=-1", 400, "InvalidArgument"},
      {"GET", "/bucket-x", "list-type=2&continuation-token=%%%", 400, "InvalidArgument"},
      {"PUT", "/bucket-x/key", "partNumber=0&uploadId=u", 400, "InvalidArgument"},
      {"PUT", "/bucket-x/key", "partNumber=10001&uploadId=u", 400, "InvalidArgument"},
      {"POST", "/", "", 405, "MethodNotAllowed"},
      // The layer's default for bucket policies.
      {"GET", "/bucket-x", "policy", 501, "NotImplemented"},
      {"DELETE", "/bucket-x", "policy", 501, "NotImplemented"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path.substr(0, 30) << "?" << c.query;
    EXPECT_EQ(Code(r.body), c.code) << c.method << " " << c.path.substr(0, 30) << "?" << c.query;
  }
  for (const char* key : {"%ff%fe", "%c0%af", "%ed%a0%80"}) {
    EXPECT_EQ(Do("HEAD", std::string("/bucket-x/") + key).status, 400) << key;
  }
  EXPECT_EQ(layer_->calls, before);
  // A wrong secret never reaches the layer.
  auto denied = Do("GET", "/", "", "", {}, {kCreds.access_key, "wrong"});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(Code(denied.body), "SignatureDoesNotMatch");
  // An unknown layer error is an internal error.
  layer_->unknown_error = true;
  auto internal = Do("HEAD", "/bucket-x");
  EXPECT_EQ(internal.status, 500);
  auto internal_get = Do("GET", "/bucket-x", "location");
  EXPECT_EQ(Code(internal_get.body), "InternalError");
}

// The server answers for its own region only, as S3 does.
TEST_F(APIServerTest, SignatureForAnotherRegionIsMalformed) {
  sign_region_ = "eu-west-1";
  auto r = Do("GET", "/");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r.body), "AuthorizationHeaderMalformed");
  sign_region_ = "us-east-1";
  EXPECT_EQ(Do("GET", "/").status, 200);
}

// A layer that writes more or fewer bytes than the answer declared: the
// client sees a failed transfer, never a whole-looking object.
TEST_F(APIServerTest, GetObjectOfTheWrongLengthFailsTheTransfer) {
  ASSERT_EQ(Do("PUT", "/bucket-len").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-len/obj", "", std::string(1000, 'x')).status, 200);
  for (int extra : {1, 100, -1}) {
    layer_->get_length_error = extra;
    for (std::string range : {"", "bytes=10-19"}) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!range.empty()) h.push_back({"range", range});
      auto r = Do("GET", "/bucket-len/obj", "", "", h);
      EXPECT_TRUE(r.closed) << extra << " " << range << ": " << r.body.size();
      EXPECT_LT(r.body.size(), range.empty() ? 1000u : 10u) << extra << " " << range;
    }
  }
  layer_->get_length_error = 0;
  EXPECT_EQ(Do("GET", "/bucket-len/obj").body, std::string(1000, 'x'));
}

TEST_F(APIServerTest, GetObjectFailureAfterFirstByteCutsTheConnection) {
  ASSERT_EQ(Do("PUT", "/bucket-two").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-two/obj", "", std::string(1000, 'x')).status, 200);
  layer_->fail_mid_get = true;
  auto r = Do("GET", "/bucket-two/obj");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.status, 200);
  layer_->fail_mid_get = false;
  // A failure before the first byte is an S3 error without the object's headers.
  layer_->unknown_error = false;
  layer_->fail_get_early = true;
  auto missing = Do("GET", "/bucket-two/obj", "", "", {{"range", "bytes=0-1"}});
  layer_->fail_get_early = false;
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.H("content-range"), "");
  EXPECT_FALSE(missing.H("x-amz-request-id").empty());
  EXPECT_EQ(Do("GET", "/bucket-two/obj").body, std::string(1000, 'x'));  // still serving
}

TEST_F(APIServerTest, ContinuationTokenIsOpaqueBase64) {
  ASSERT_EQ(Do("PUT", "/bucket-three").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-three/a", "", "1").status, 200);
  layer_->v2_token = std::string("a\0<&", 4);
  auto r = Do("GET", "/bucket-three", "list-type=2&max-keys=1");
  ASSERT_EQ(r.status, 200);
  auto a = r.body.find("<NextContinuationToken>"), b = r.body.find("</NextContinuationToken>");
  ASSERT_NE(a, std::string::npos);
  std::string token = r.body.substr(a + 23, b - a - 23);
  EXPECT_EQ(token, "YQA8Jg==");
  layer_->v2_token.clear();
  auto r2 = Do("GET", "/bucket-three", "list-type=2&continuation-token=YQA8Jg%3D%3D");
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(layer_->last_v2_token_seen, std::string("a\0<&", 4));
  // The token and the prefix come back as given: the token never encoded (it
  // is no key), the prefix encoded under encoding-type=url only.
  const std::string given = "Pz8/Pj4+";  // "???>>>"
  for (bool url : {false, true}) {
    auto r3 = Do("GET", "/bucket-three",
                 "list-type=2&prefix=a%20b%2B&continuation-token=" + auth::URIEncode(given, true) +
                     (url ? "&encoding-type=url" : ""));
    ASSERT_EQ(r3.status, 200) << r3.body;
    EXPECT_THAT(r3.body,
                ::testing::HasSubstr("<ContinuationToken>" + given + "</ContinuationToken>"));
    EXPECT_THAT(r3.body,
                ::testing::HasSubstr(url ? "<Prefix>a%20b%2B</Prefix>" : "<Prefix>a b+</Prefix>"));
  }
}

TEST_F(APIServerTest, MultipartWithKeepAliveWhitespace) {
  ASSERT_EQ(Do("PUT", "/bucket-four").status, 200);
  auto init = Do("POST", "/bucket-four/big", "uploads");
  ASSERT_EQ(init.status, 200);
  auto a = init.body.find("<UploadId>"), b = init.body.find("</UploadId>");
  ASSERT_NE(a, std::string::npos);
  std::string id = init.body.substr(a + 10, b - a - 10);
  auto p1 = Do("PUT", "/bucket-four/big", "partNumber=1&uploadId=" + id, "hello ");
  auto p2 = Do("PUT", "/bucket-four/big", "partNumber=2&uploadId=" + id, "world");
  ASSERT_EQ(p1.status, 200);
  ASSERT_EQ(p2.status, 200);
  EXPECT_FALSE(p1.H("etag").empty());
  auto parts = Do("GET", "/bucket-four/big", "uploadId=" + id);
  EXPECT_EQ(parts.status, 200);
  EXPECT_THAT(parts.body, ::testing::HasSubstr("<PartNumber>2</PartNumber>"));

  layer_->slow_complete = true;
  std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                    p1.H("etag") + "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" +
                    p2.H("etag") + "</ETag></Part></CompleteMultipartUpload>";
  auto done = Do("POST", "/bucket-four/big", "uploadId=" + id, doc);
  EXPECT_EQ(done.status, 200);
  // The declaration comes first (XML parsers refuse anything before it),
  // the padding after it, and the result once.
  ASSERT_EQ(done.body.rfind(std::string(kXMLDeclaration) + " ", 0), 0u) << done.body;
  EXPECT_EQ(done.body.find("<?xml", 1), std::string::npos) << done.body;
  EXPECT_THAT(done.body, ::testing::HasSubstr("<CompleteMultipartUploadResult"));
  EXPECT_EQ(Do("GET", "/bucket-four/big").body, "hello world");

  // A late failure still gives an Error document in the 200 answer.
  auto init2 = Do("POST", "/bucket-four/big2", "uploads");
  a = init2.body.find("<UploadId>");
  b = init2.body.find("</UploadId>");
  std::string id2 = init2.body.substr(a + 10, b - a - 10);
  layer_->fail_complete = true;
  auto failed = Do("POST", "/bucket-four/big2", "uploadId=" + id2,
                   "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
                   "</CompleteMultipartUpload>");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Code(failed.body), "InternalError");
  EXPECT_EQ(failed.body.rfind("<?xml", 0), 0u) << failed.body;
  EXPECT_EQ(failed.body.find("<?xml", 1), std::string::npos) << failed.body;

  // Parts out of order and malformed documents are refused before the layer.
  EXPECT_EQ(Code(Do("POST", "/bucket-four/big2", "uploadId=" + id2,
                    "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber></Part><Part>"
                    "<PartNumber>1</PartNumber></Part></CompleteMultipartUpload>")
                     .body),
            "InvalidPartOrder");
  EXPECT_EQ(Code(Do("POST", "/bucket-four/big2", "uploadId=" + id2, "<Complete").body),
            "MalformedXML");
}

// The standard object headers given on PUT, multipart initiate and copy with
// REPLACE reach the layer in the metadata map and come back as those headers.
TEST_F(APIServerTest, StandardObjectHeadersComeBack) {
  const std::vector<std::pair<std::string, std::string>> standard = {
      {"cache-control", "max-age=3600, public"},
      {"content-disposition", "attachment; filename=\"a b.txt\""},
      {"content-encoding", "gzip"},
      {"content-language", "de-CH"},
      {"expires", "Thu, 01 Dec 2044 16:00:00 GMT"},
  };
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = standard;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  auto expect_standard = [&](const std::string& key, const std::string& what) {
    for (const char* m : {"GET", "HEAD"}) {
      auto r = Do(m, "/bucket-std/" + key);
      ASSERT_EQ(r.status, 200) << what << " " << m;
      for (const auto& [k, v] : standard) {
        EXPECT_EQ(r.H(k), v) << what << " " << m << " " << k;
        EXPECT_EQ(r.H("x-amz-meta-" + k), "") << what << " " << m << " " << k;
      }
      EXPECT_EQ(r.H("content-type"), "text/plain") << what;
      EXPECT_EQ(r.H("x-amz-meta-color"), "red") << what;
    }
  };
  ASSERT_EQ(Do("PUT", "/bucket-std").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-std/put", "", "data",
               with({{"content-type", "text/plain"}, {"x-amz-meta-color", "red"}}))
                .status,
            200);
  expect_standard("put", "put");
  auto info = layer_->GetObjectInfo(Context::Background(), "bucket-std", "put");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_defined.at("cache-control"), "max-age=3600, public");
  EXPECT_EQ(info->user_defined.at("expires"), "Thu, 01 Dec 2044 16:00:00 GMT");
  EXPECT_EQ(info->content_encoding, "gzip");

  // A response-* override still wins.
  auto over = Do("GET", "/bucket-std/put", "response-cache-control=no-store");
  EXPECT_EQ(over.H("cache-control"), "no-store");

  auto init = Do("POST", "/bucket-std/multi", "uploads", "",
                 with({{"content-type", "text/plain"}, {"x-amz-meta-color", "red"}}));
  ASSERT_EQ(init.status, 200);
  auto a = init.body.find("<UploadId>"), b = init.body.find("</UploadId>");
  ASSERT_NE(a, std::string::npos);
  std::string id = init.body.substr(a + 10, b - a - 10);
  auto p1 = Do("PUT", "/bucket-std/multi", "partNumber=1&uploadId=" + id, "data");
  ASSERT_EQ(p1.status, 200);
  auto done = Do("POST", "/bucket-std/multi", "uploadId=" + id,
                 "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + p1.H("etag") +
                     "</ETag></Part></CompleteMultipartUpload>");
  ASSERT_EQ(done.status, 200);
  expect_standard("multi", "multipart");

  // COPY keeps the source's headers; REPLACE takes the request's only.
  ASSERT_EQ(
      Do("PUT", "/bucket-std/copied", "", "", {{"x-amz-copy-source", "/bucket-std/put"}}).status,
      200);
  expect_standard("copied", "copy");
  ASSERT_EQ(Do("PUT", "/bucket-std/plain", "", "data").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-std/replaced", "", "",
               with({{"x-amz-copy-source", "/bucket-std/plain"},
                     {"x-amz-metadata-directive", "REPLACE"},
                     {"content-type", "text/plain"},
                     {"x-amz-meta-color", "red"}}))
                .status,
            200);
  expect_standard("replaced", "copy with REPLACE");
  ASSERT_EQ(Do("PUT", "/bucket-std/bare", "", "",
               {{"x-amz-copy-source", "/bucket-std/put"}, {"x-amz-metadata-directive", "REPLACE"}})
                .status,
            200);
  auto bare = Do("HEAD", "/bucket-std/bare");
  for (const auto& [k, v] : standard) EXPECT_EQ(bare.H(k), "") << k;
  // REPLACE replaces the content type too: the request's, or none.
  EXPECT_EQ(bare.H("content-type"), "application/octet-stream");
  EXPECT_EQ(bare.H("x-amz-meta-color"), "");
  ASSERT_EQ(Do("PUT", "/bucket-std/retyped", "", "",
               {{"x-amz-copy-source", "/bucket-std/put"},
                {"x-amz-metadata-directive", "REPLACE"},
                {"content-type", "image/png"},
                {"content-encoding", "br"}})
                .status,
            200);
  auto retyped = Do("HEAD", "/bucket-std/retyped");
  EXPECT_EQ(retyped.H("content-type"), "image/png");
  EXPECT_EQ(retyped.H("content-encoding"), "br");
  EXPECT_EQ(retyped.H("cache-control"), "");
}

// An empty continuation token is no token; encoding-type=url encodes every
// key-like field once, and nothing is encoded without it.
TEST_F(APIServerTest, ListingTokensAndURLEncoding) {
  ASSERT_EQ(Do("PUT", "/bucket-enc").status, 200);
  const std::string odd = "a b+c&d\xc3\xbc%/x";
  const std::string odd_enc = "a%20b%2Bc%26d%C3%BC%25/x";
  for (const std::string k : {"a b+c&d\xc3\xbc%/x", "a b+c&d\xc3\xbc%/y", "a b+c&d\xc3\xbc%z"}) {
    ASSERT_EQ(Do("PUT", "/bucket-enc/" + auth::URIEncode(k, true), "", "1").status, 200);
  }
  auto empty_token = Do("GET", "/bucket-enc", "list-type=2&continuation-token=");
  ASSERT_EQ(empty_token.status, 200) << empty_token.body;
  EXPECT_THAT(empty_token.body, ::testing::HasSubstr("<KeyCount>3</KeyCount>"));
  EXPECT_EQ(empty_token.body.find("<ContinuationToken>"), std::string::npos);

  const std::string prefix = auth::URIEncode("a b+c&d\xc3\xbc", false);
  struct Case {
    std::string query;
    std::vector<std::string> want;  // as they appear in the XML
  };
  const std::string raw_xml = "a b+c&amp;d\xc3\xbc%";
  const std::vector<Case> url = {
      {"prefix=" + prefix + "&delimiter=%2F&max-keys=1&encoding-type=url",
       {"<Prefix>a%20b%2Bc%26d%C3%BC</Prefix>", "<Delimiter>/</Delimiter>",
        "<Prefix>" + odd_enc.substr(0, odd_enc.size() - 1) + "</Prefix>",
        "<NextMarker>" + odd_enc.substr(0, odd_enc.size() - 1) + "</NextMarker>",
        "<Marker></Marker>", "<EncodingType>url</EncodingType>"}},
      {"marker=" + auth::URIEncode(odd, false) + "&encoding-type=url",
       {"<Marker>" + odd_enc + "</Marker>", "<Key>a%20b%2Bc%26d%C3%BC%25/y</Key>"}},
      {"list-type=2&start-after=" + auth::URIEncode(odd, false) + "&encoding-type=url",
       {"<StartAfter>" + odd_enc + "</StartAfter>", "<Key>a%20b%2Bc%26d%C3%BC%25/y</Key>",
        "<Key>a%20b%2Bc%26d%C3%BC%25z</Key>"}},
      {"list-type=2&delimiter=%26&encoding-type=url",
       {"<Delimiter>%26</Delimiter>", "<Prefix>a%20b%2Bc%26</Prefix>"}},
      {"list-type=2&start-after=a%20b&delimiter=%26",
       {"<StartAfter>a b</StartAfter>", "<Delimiter>&amp;</Delimiter>",
        "<Prefix>a b+c&amp;</Prefix>"}},
      {"marker=" + auth::URIEncode(odd, false),
       {"<Marker>" + raw_xml + "/x</Marker>", "<Key>" + raw_xml + "/y</Key>"}},
  };
  for (const auto& c : url) {
    auto r = Do("GET", "/bucket-enc", c.query);
    ASSERT_EQ(r.status, 200) << c.query << "\n" << r.body;
    for (const auto& w : c.want) EXPECT_THAT(r.body, ::testing::HasSubstr(w)) << c.query;
    bool encoded = c.query.find("encoding-type=url") != std::string::npos;
    // Encoded once: no escape of an escape, and no raw byte left.
    EXPECT_EQ(r.body.find("%25"
                          "20"),
              std::string::npos)
        << c.query << "\n"
        << r.body;
    EXPECT_EQ(r.body.find("a b") == std::string::npos, encoded) << c.query << "\n" << r.body;
  }
}

TEST_F(APIServerTest, MultiDeleteAndCopy) {
  ASSERT_EQ(Do("PUT", "/bucket-five").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-five/a", "", "A", {{"x-amz-meta-k", "v"}}).status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-five/b", "", "B").status, 200);
  auto copy = Do("PUT", "/bucket-five/c", "", "", {{"x-amz-copy-source", "/bucket-five/a"}});
  EXPECT_EQ(copy.status, 200);
  EXPECT_THAT(copy.body, ::testing::HasSubstr("<CopyObjectResult"));
  EXPECT_EQ(Do("GET", "/bucket-five/c").body, "A");
  EXPECT_EQ(
      Code(Do("PUT", "/bucket-five/a", "", "", {{"x-amz-copy-source", "bucket-five/a"}}).body),
      "InvalidRequest");
  EXPECT_EQ(
      Code(Do("PUT", "/bucket-five/d", "", "", {{"x-amz-copy-source", "bucket-five/zz"}}).body),
      "NoSuchKey");

  const std::string doc =
      "<Delete><Object><Key>a</Key></Object><Object><Key>b</Key></Object>"
      "<Object><Key>missing</Key></Object></Delete>";
  EXPECT_EQ(Code(Do("POST", "/bucket-five", "delete", doc).body), "InvalidRequest");  // no MD5
  EXPECT_EQ(Code(Do("POST", "/bucket-five", "delete", doc, {{"content-md5", MD5(doc + " ")}}).body),
            "BadDigest");
  auto del = Do("POST", "/bucket-five", "delete", doc, {{"content-md5", MD5(doc)}});
  EXPECT_EQ(del.status, 200);
  EXPECT_THAT(del.body, ::testing::HasSubstr("<Deleted><Key>missing</Key></Deleted>"));
  EXPECT_EQ(Code(Do("GET", "/bucket-five/a").body), "NoSuchKey");

  std::string many = "<Delete>";
  for (int i = 0; i < 1001; i++) many += "<Object><Key>k" + std::to_string(i) + "</Key></Object>";
  many += "</Delete>";
  EXPECT_EQ(Code(Do("POST", "/bucket-five", "delete", many, {{"content-md5", MD5(many)}}).body),
            "MalformedXML");
  EXPECT_EQ(Code(Do("POST", "/bucket-five", "delete", "<Delete><Object>",
                    {{"content-md5", MD5("<Delete><Object>")}})
                     .body),
            "MalformedXML");
  // XML bodies are capped before parsing.
  std::string huge = "<Delete>" + std::string(3 << 20, ' ') + "</Delete>";
  EXPECT_EQ(Code(Do("POST", "/bucket-five", "delete", huge, {{"content-md5", MD5(huge)}}).body),
            "MalformedXML");
  EXPECT_EQ(Code(Do("PUT", "/bucket-six-new", "", "<CreateBucketConfiguration><Loc").body),
            "MalformedXML");
  EXPECT_EQ(Do("PUT", "/bucket-six-new", "",
               "<CreateBucketConfiguration><LocationConstraint>eu-west-1</LocationConstraint>"
               "</CreateBucketConfiguration>")
                .status,
            200);
}

TEST_F(APIServerTest, HugeDeclaredLengthsAreRefused) {
  ASSERT_EQ(Do("PUT", "/bucket-seven").status, 200);
  for (const char* len : {"18446744073709551615", "9223372036854775807", "6000000000000"}) {
    auth::Request req;
    req.method = "PUT";
    req.raw_path = "/bucket-seven/big";
    req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
    req.headers.push_back({"content-length", len});
    auth::SignRequest(req, {kCreds.access_key, kCreds.secret_key}, "us-east-1",
                      std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
    std::string raw = "PUT /bucket-seven/big HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
    raw += "\r\nsome bytes";
    auto r = Exchange(raw);
    EXPECT_GE(r.status, 400) << len;
    EXPECT_LT(r.status, 500) << len;
  }
  EXPECT_EQ(Do("GET", "/bucket-seven", "list-type=2").status, 200);  // still serving
}

TEST_F(APIServerTest, AnAnswerWaitsForALayerReadInProgress) {
  ASSERT_EQ(Do("PUT", "/bucket-nine").status, 200);
  // The body arrives in two pieces; the layer refuses after the first while
  // its own thread is still reading.
  auth::Request req;
  req.method = "PUT";
  req.raw_path = "/bucket-nine/refuse-while-reading";
  req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
  req.headers.push_back({"content-length", "8"});
  auth::SignRequest(req, {kCreds.access_key, kCreds.secret_key}, "us-east-1",
                    std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
  std::string head = "PUT " + req.raw_path + " HTTP/1.1\r\n";
  for (auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  net::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
  net::write(sock, net::buffer(head + "abcd"));
  {
    std::unique_lock<std::mutex> l(layer_->read_mu);
    layer_->read_cv.wait(l, [&] { return layer_->refused; });
  }
  // The layer has refused while its thread is inside a read that waits for
  // the rest of the body: the answer must wait for that read to end. Were it
  // written now, it would arrive within this bound, with the read still on.
  pollfd p{sock.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 1000) > 0) {
    EXPECT_FALSE(layer_->reading) << "the answer went out while the layer was reading the body";
  }
  net::write(sock, net::buffer(std::string("efgh")));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 500);
  layer_->reader.join();
  EXPECT_FALSE(layer_->reading);
  // The read in progress when the layer refused finished before the answer
  // went out; a read begun after it fails (the request has ended).
  EXPECT_THAT(layer_->read_by_layer, ::testing::AnyOf("abcdefgh", "abcd"));
  EXPECT_EQ(Do("GET", "/bucket-nine", "list-type=2").status, 200);
}

TEST_F(APIServerTest, SharedBodyOutlivesItsRequestSafely) {
  ASSERT_EQ(Do("PUT", "/bucket-eight").status, 200);
  ASSERT_EQ(Do("PUT", "/bucket-eight/keep", "", "data").status, 200);
  ASSERT_TRUE(layer_->kept);
  io::Bytes buf(16);
  EXPECT_FALSE(layer_->kept->Read(buf).has_value());
  layer_->kept->Cancel(Error("late"));
  EXPECT_FALSE(layer_->kept->Read(buf).has_value());
  layer_->kept.reset();
  EXPECT_EQ(Do("GET", "/bucket-eight/keep").body, "data");
}

TEST_F(APIServerTest, VirtualHostStyle) {
  ASSERT_EQ(Do("PUT", "/vhost-bucket").status, 200);
  auto put = Do("PUT", "/dir/k.txt", "", "vh", {{"host", "vhost-bucket.s3.test:9000"}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(Do("GET", "/vhost-bucket/dir/k.txt").body, "vh");
  auto list = Do("GET", "/", "list-type=2", "", {{"host", "vhost-bucket.s3.test"}});
  EXPECT_THAT(list.body, ::testing::HasSubstr("<Key>dir/k.txt</Key>"));
  // The domain itself is the service.
  EXPECT_THAT(Do("GET", "/", "", "", {{"host", "s3.test"}}).body,
              ::testing::HasSubstr("<Name>vhost-bucket</Name>"));
  EXPECT_EQ(Code(Do("GET", "/k", "", "", {{"host", "Bad_Name.s3.test"}}).body),
            "InvalidBucketName");
}

TEST_F(APIServerTest, ExpectContinueAfterAuthentication) {
  ASSERT_EQ(Do("PUT", "/bucket-six").status, 200);
  // A bad signature is refused on the head alone: no 100 Continue, no body read.
  auth::Request req;
  req.method = "PUT";
  req.raw_path = "/bucket-six/x";
  req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
  req.headers.push_back({"expect", "100-continue"});
  req.headers.push_back({"content-length", "5"});
  auth::SignRequest(req, {kCreds.access_key, "bad"}, "us-east-1", std::chrono::system_clock::now(),
                    "UNSIGNED-PAYLOAD");
  std::string raw = "PUT /bucket-six/x HTTP/1.1\r\n";
  for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
  raw += "\r\n";
  auto r = Exchange(raw);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.H("connection"), "close");
}

}  // namespace
}  // namespace nyrda::s3
