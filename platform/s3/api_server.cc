#include "platform/s3/api_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/encoding/encoding.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/xml.h"

namespace nyrda::s3 {

namespace {

// Request errors the server itself answers (class text = S3 code).
constinit const ErrorClass kMalformedXML("MalformedXML");
constinit const ErrorClass kEntityTooLarge("EntityTooLarge");
constinit const ErrorClass kInvalidPartOrder("InvalidPartOrder");
constinit const ErrorClass kPreconditionFailed("PreconditionFailed");
constinit const ErrorClass kMethodNotAllowed("MethodNotAllowed");
constinit const ErrorClass kInvalidArgument("InvalidArgument");
constinit const ErrorClass kInvalidRequest("InvalidRequest");
constinit const ErrorClass kMissingContentLength("MissingContentLength");
constinit const ErrorClass kInvalidPartNumber("InvalidPartNumber");

constexpr size_t kMaxXMLBody = 2 << 20;
constexpr int kMaxKeys = 1000;
constexpr int kMaxParts = 10000;
constexpr int64_t kMaxObjectSize = int64_t{5} << 40;

struct S3Error {
  int status;
  std::string code;
  std::string message;
};

S3Error ToS3Error(const Error& e) {
  struct Row {
    const ErrorClass* cls;
    int status;
    const char* code;
    const char* message;
  };
  static const Row rows[] = {
      {&kBucketNotFound, 404, "NoSuchBucket", "The specified bucket does not exist"},
      {&kBucketNameInvalid, 400, "InvalidBucketName", "The specified bucket is not valid."},
      {&kBucketNotEmpty, 409, "BucketNotEmpty", "The bucket you tried to delete is not empty"},
      {&kBucketAlreadyExists, 409, "BucketAlreadyOwnedByYou",
       "Your previous request to create the named bucket succeeded and you already own it."},
      {&kObjectNotFound, 404, "NoSuchKey", "The specified key does not exist."},
      {&kObjectNameInvalid, 400, "InvalidObjectName", "Object name contains unsupported characters."},
      {&kInvalidRange, 416, "InvalidRange", "The requested range is not satisfiable"},
      {&kUnsupportedDelimiter, 501, "NotImplemented",
       "A header you provided implies functionality that is not implemented"},
      {&kNotImplemented, 501, "NotImplemented",
       "A header you provided implies functionality that is not implemented"},
      {&kInvalidUploadID, 404, "NoSuchUpload",
       "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed."},
      {&kMalformedXML, 400, "MalformedXML",
       "The XML you provided was not well-formed or did not validate against our published schema."},
      {&kEntityTooLarge, 400, "EntityTooLarge",
       "Your proposed upload exceeds the maximum allowed object size."},
      {&kInvalidPart, 400, "InvalidPart",
       "One or more of the specified parts could not be found."},
      {&kInvalidPartOrder, 400, "InvalidPartOrder",
       "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
      {&kPreconditionFailed, 412, "PreconditionFailed",
       "At least one of the pre-conditions you specified did not hold"},
      {&kMethodNotAllowed, 405, "MethodNotAllowed",
       "The specified method is not allowed against this resource."},
      {&kInvalidArgument, 400, "InvalidArgument", ""},
      {&kInvalidRequest, 400, "InvalidRequest", ""},
      {&kMissingContentLength, 411, "MissingContentLength",
       "You must provide the Content-Length HTTP header."},
      {&kInvalidPartNumber, 416, "InvalidPartNumber", "The requested partnumber is not satisfiable"},
  };
  for (const auto& r : rows) {
    if (e.Has(*r.cls)) {
      std::string msg = r.message;
      if (msg.empty()) msg = e.Message().empty() ? std::string(r.code) : e.Message();
      return {r.status, r.code, msg};
    }
  }
  if (const auth::APIError* a = auth::LookupAPIError(e)) {
    return {a->http_status, std::string(a->code), std::string(a->description)};
  }
  if (e.Is(http::Timeout())) {
    // The client stopped sending its body (or reading the answer).
    return {400, "RequestTimeout",
            "Your socket connection to the server was not read from or written to within the "
            "timeout period."};
  }
  return {500, "InternalError", "We encountered an internal error, please try again."};
}

std::string Hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string ISO8601(const Time& t) {
  auto c = t.WithOffset(0).ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 1000000);
}

std::string HTTPDate(const Time& t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = t.WithOffset(0).ToCivil();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[c.weekday % 7], c.day,
                     months[(c.month - 1) % 12], c.year, c.hour, c.minute, c.second);
}

std::optional<Time> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return Time::Unix(timegm(&tm));
}

std::string Quoted(std::string_view etag) {
  if (etag.empty()) return "";
  return fmt::format("\"{}\"", etag);
}

std::string Unquote(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.size() >= 2 && s.substr(0, 2) == "W/") s.remove_prefix(2);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

bool ETagMatches(const std::string& header, const std::string& etag) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string one = Unquote(std::string_view(header).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (one == "*" || (!etag.empty() && one == etag)) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An HTTP token (a header name).
bool IsToken(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Percent-encoding for encoding-type=url answers.
std::string URLEncodeKey(std::string_view s) { return auth::URIEncode(s, true); }

class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  void Update(io::ConstByteSpan b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string HexDigest() {
    unsigned char out[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return Hex(std::string_view(reinterpret_cast<char*>(out), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

constinit const ErrorClass kRequestEnded("s3: the request has ended");

// The HTTP body of the request, as the raw stream the checks wrap. The
// request may end while a layer still holds the reader (see Share); reads
// then fail instead of touching the finished connection.
class RawBody : public io::Reader {
 public:
  struct Live {
    std::mutex mu;
    http::Request* req;
  };
  explicit RawBody(std::shared_ptr<Live> live) : live_(std::move(live)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    std::lock_guard<std::mutex> g(live_->mu);
    if (!live_->req) return std::unexpected(kRequestEnded.New());
    return live_->req->Body().Read(buf);
  }

 private:
  std::shared_ptr<Live> live_;
};

// The checked body handed to the layer; also hashes what passes (MD5) so
// that an answer can carry a real ETag when the layer gives none.
class CheckedBody : public PutReader, public std::enable_shared_from_this<CheckedBody> {
 public:
  CheckedBody(std::unique_ptr<auth::BodyReader> body, const auth::Verified& v)
      : body_(std::move(body)), md5_hex_(Hex(v.content_md5)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    auto n = body_->Read(buf);
    if (n && *n > 0) md5_.Update(buf.first(*n));
    if (!n && io::IsEof(n.error())) eof_ = true;
    return n;
  }
  std::string SHA256HexString() const override { return body_->DeclaredSHA256(); }
  std::string MD5HexString() const override { return md5_hex_; }
  int64_t Size() const override { return body_->Size(); }
  void Cancel(const Error& err) override { body_->Cancel(err); }
  std::shared_ptr<PutReader> Share() override { return shared_from_this(); }
  // The MD5 of the payload, once it was read to a successful end.
  std::string ComputedMD5() {
    if (!eof_ || !body_->Complete()) return "";
    if (computed_.empty()) computed_ = md5_.HexDigest();
    return computed_;
  }

 private:
  std::unique_ptr<auth::BodyReader> body_;
  std::string md5_hex_;
  MD5 md5_;
  bool eof_ = false;
  std::string computed_;
};

// GetObject's writer: the head goes out with the first byte (or at the end).
class ObjectWriter : public io::Writer {
 public:
  ObjectWriter(http::ResponseWriter& w, int status) : w_(w), status_(status) {}
  Result<size_t> Write(io::ConstByteSpan b) override {
    if (b.empty()) return 0;
    if (!w_.HeaderSent()) NY_RETURN_IF_ERROR(w_.WriteHeader(status_));
    started_ = true;
    return w_.Write(b);
  }
  bool Started() const { return started_ || w_.HeaderSent(); }

 private:
  http::ResponseWriter& w_;
  int status_;
  bool started_ = false;
};

}  // namespace

bool IsValidBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  bool all_digits_dots = true;
  int dots = 0;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(alnum(c) || c == '-' || c == '.')) return false;
    if (c == '.') {
      dots++;
      if (name[i - 1] == '.' || name[i - 1] == '-' || name[i + 1] == '-') return false;
    }
    if (!((c >= '0' && c <= '9') || c == '.')) all_digits_dots = false;
  }
  if (all_digits_dots && dots == 3) return false;  // looks like an IP address
  return true;
}

bool IsValidObjectName(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0) return false;
    int len;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > name.size()) return false;
    for (int k = 1; k < len; k++) {
      unsigned char cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::optional<ByteRange>> ParseRange(std::string_view h, int64_t size) {
  auto ignore = [] { return Result<std::optional<ByteRange>>(std::nullopt); };
  if (h.substr(0, 6) != "bytes=") return ignore();
  std::string_view spec = h.substr(6);
  if (spec.find(',') != std::string_view::npos) return ignore();  // several ranges: whole object
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return ignore();
  auto num = [](std::string_view s, int64_t* out) {
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  int64_t first = 0, last = 0;
  if (a.empty()) {
    if (!num(b, &last)) return ignore();
    if (last == 0) return std::unexpected(InvalidRange(0, 0, size));
    int64_t len = std::min(last, size);
    if (len == 0) return std::unexpected(InvalidRange(0, 0, size));
    return std::optional<ByteRange>(ByteRange{size - len, len});
  }
  if (!num(a, &first)) return ignore();
  if (b.empty()) {
    if (first >= size) return std::unexpected(InvalidRange(first, size, size));
    return std::optional<ByteRange>(ByteRange{first, size - first});
  }
  if (!num(b, &last) || last < first) return ignore();
  if (first >= size) return std::unexpected(InvalidRange(first, last, size));
  last = std::min(last, size - 1);
  return std::optional<ByteRange>(ByteRange{first, last - first + 1});
}

// ---------------------------------------------------------------------------

struct APIServer::Impl {
  APIConfig cfg;
  std::shared_ptr<ObjectLayer> layer;
  std::atomic<uint64_t> next_id{1};
};

namespace {

using Query = std::multimap<std::string, std::string>;

struct Call {
  http::Request& req;
  http::ResponseWriter& w;
  APIServer::Impl& impl;
  ObjectLayer& layer;
  std::string request_id;
  std::string resource;  // decoded path, for error documents
  std::string bucket;
  std::string object;
  Query query;
  auth::Request areq;
  auth::Verified verified;
  Context ctx = Context::Background();
  // Set while the request's body may be read; cleared when the call ends.
  std::shared_ptr<RawBody::Live> live;

  bool Has(const std::string& k) const { return query.count(k) > 0; }
  std::string Q(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? "" : it->second;
  }
  std::optional<std::string> H(std::string_view name) const { return req.HeaderValue(name); }
};

void WriteXML(Call& c, int status, const std::string& body) {
  http::WriteResponse(c.w, status, "application/xml", body);
}

std::string ErrorDocument(const Call& c, const S3Error& e) {
  XMLWriter x;
  x.Open("Error");
  x.Elem("Code", e.code);
  x.Elem("Message", e.message);
  if (!c.object.empty()) x.Elem("Key", c.object);
  if (!c.bucket.empty()) x.Elem("BucketName", c.bucket);
  x.Elem("Resource", c.resource);
  x.Elem("RequestId", c.request_id);
  x.Elem("HostId", "");
  return x.Finish();
}

void WriteError(Call& c, const Error& err) {
  S3Error e = ToS3Error(err);
  if (c.w.HeaderSent()) {
    // Too late for an answer of its own: the client sees a cut connection.
    c.w.CloseAfter();
    return;
  }
  // Headers meant for the object (ETag, Content-Range, metadata) do not
  // belong on the error.
  c.w.ClearHeaders();
  c.w.SetHeader("x-amz-request-id", c.request_id);
  c.w.SetHeader("Server", "NyrdaS3");
  if (e.status == 416) {
    // InvalidRange carries the size as its last number.
    const std::string& m = err.Message();
    auto slash = m.rfind('/');
    if (slash != std::string::npos) c.w.SetHeader("Content-Range", "bytes */" + m.substr(slash + 1));
  }
  if (c.req.Method() == "HEAD") {
    c.w.SetHeader("Content-Length", "0");
    (void)c.w.WriteHeader(e.status);
    return;
  }
  WriteXML(c, e.status, ErrorDocument(c, e));
}

Error Fail(const ErrorClass& cls, std::string_view msg = {}) { return cls.New(msg); }

// Ends the request body's link to the connection before the answer is
// written. A layer may still be reading a shared body on a thread of its own
// (a part released by an abort while its upload task reads it); the answer
// must not go out on the connection while that read uses it (with TLS both
// would drive one SSL object), so this waits for a read in progress to end.
// Later reads of the shared body fail.
void DetachBody(Call& c) {
  if (!c.live) return;
  std::lock_guard<std::mutex> g(c.live->mu);
  c.live->req = nullptr;
}

// The checked request body.
Result<std::shared_ptr<CheckedBody>> OpenBody(Call& c) {
  if (!c.live) {
    c.live = std::make_shared<RawBody::Live>();
    c.live->req = &c.req;
  }
  auto raw = std::make_unique<RawBody>(c.live);
  // The interrupt only shuts the socket while this request is being handled.
  auto body = auth::WrapBody(std::move(raw), c.verified, c.req.Interrupter());
  return std::make_shared<CheckedBody>(std::move(body), c.verified);
}

// Reads a small XML (or policy) body, at most 2 MiB, through the checks.
Result<std::string> ReadXMLBody(Call& c) {
  auto body = NY_TRY(OpenBody(c));
  std::string out;
  io::Bytes buf(32 * 1024);
  for (;;) {
    auto n = body->Read(buf);
    if (!n) {
      if (io::IsEof(n.error())) break;
      return std::unexpected(n.error());
    }
    out.append(io::AsString(io::ConstByteSpan(buf).first(*n)));
    if (out.size() > kMaxXMLBody) return std::unexpected(Fail(kMalformedXML, "body too large"));
  }
  return out;
}

Metadata MetadataFromHeaders(const Call& c) {
  Metadata m;
  for (const auto& [k, v] : c.req.Headers()) {
    std::string name = Lower(k);
    if (name == "content-type") {
      m["content-type"] = v;
    } else if (name.rfind("x-amz-meta-", 0) == 0 && name.size() > 11) {
      m[name.substr(11)] = v;
    }
  }
  return m;
}

void ObjectHeaders(Call& c, const ObjectInfo& oi) {
  if (!oi.mod_time.IsZero()) c.w.SetHeader("Last-Modified", HTTPDate(oi.mod_time));
  if (!oi.etag.empty()) c.w.SetHeader("ETag", Quoted(oi.etag));
  c.w.SetHeader("Content-Type", oi.content_type.empty() ? "application/octet-stream" : oi.content_type);
  if (!oi.content_encoding.empty()) c.w.SetHeader("Content-Encoding", oi.content_encoding);
  c.w.SetHeader("Accept-Ranges", "bytes");
  for (const auto& [k, v] : oi.user_defined) {
    // A name that is not an HTTP token (the layer's metadata may come from
    // elsewhere) would corrupt the head; such entries are left out.
    if (k.empty() || Lower(k) == "content-type" || !IsToken(k)) continue;
    c.w.SetHeader("x-amz-meta-" + k, v);
  }
  static const std::pair<const char*, const char*> overrides[] = {
      {"response-content-type", "Content-Type"},
      {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"},
  };
  for (const auto& [q, h] : overrides) {
    if (c.Has(q)) c.w.SetHeader(h, c.Q(q));
  }
}

// Conditional request headers: 0 to go on, else the status to answer.
int CheckConditions(const Call& c, const ObjectInfo& oi, const char* prefix) {
  auto hv = [&](const char* name) { return c.H(std::string(prefix) + name); };
  if (auto im = hv("if-match")) {
    if (!ETagMatches(*im, oi.etag)) return 412;
  } else if (auto ius = hv("if-unmodified-since")) {
    if (auto t = ParseHTTPDate(*ius); t && oi.mod_time.UnixSeconds() > t->UnixSeconds()) return 412;
  }
  if (auto inm = hv("if-none-match")) {
    if (ETagMatches(*inm, oi.etag)) return std::string(prefix).empty() ? 304 : 412;
  } else if (auto ims = hv("if-modified-since")) {
    if (auto t = ParseHTTPDate(*ims); t && oi.mod_time.UnixSeconds() <= t->UnixSeconds()) {
      return std::string(prefix).empty() ? 304 : 412;
    }
  }
  return 0;
}

Result<int> ParseIntArg(const std::string& text, const char* what) {
  if (text.empty() || text.size() > 10) {
    return std::unexpected(Fail(kInvalidArgument, fmt::format("Argument {} must be an integer", what)));
  }
  int64_t v = 0;
  size_t i = 0;
  bool neg = text[0] == '-';
  if (neg) i = 1;
  if (i == text.size()) return std::unexpected(Fail(kInvalidArgument, what));
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') {
      return std::unexpected(
          Fail(kInvalidArgument, fmt::format("Argument {} must be an integer", what)));
    }
    v = v * 10 + (text[i] - '0');
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(Fail(kInvalidArgument, what));
  return static_cast<int>(v);
}

// Runs a long operation; when it outlasts the interval, the answer starts as
// 200 and whitespace keeps the connection alive until the result (or the
// Error document) follows.
void RunLong(Call& c, std::function<Result<std::string>()> op) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<std::string>> result;
  };
  auto sh = std::make_shared<Shared>();
  std::jthread worker([sh, op = std::move(op)] {
    auto r = op();
    std::lock_guard<std::mutex> g(sh->mu);
    sh->result = std::move(r);
    sh->done = true;
    sh->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(sh->mu);
  bool started = false;
  bool gone = false;  // a write failed: the client is gone, only the result is awaited
  while (!sh->cv.wait_for(lock, c.impl.cfg.keep_alive_interval, [&] { return sh->done; })) {
    if (gone) continue;
    lock.unlock();
    if (!started) {
      c.w.SetHeader("Content-Type", "application/xml");
      (void)c.w.WriteHeader(200);
      // XML parsers refuse whitespace before the declaration, so it comes
      // first and the padding after it (where the grammar allows it).
      (void)c.w.WriteString(kXMLDeclaration);
      started = true;
    }
    if (!c.w.WriteString(" ")) gone = true;
    lock.lock();
  }
  auto r = std::move(*sh->result);
  lock.unlock();
  worker.join();
  if (!started) {
    if (!r) return WriteError(c, r.error());
    return WriteXML(c, 200, *r);
  }
  // The declaration went out first; the document follows without its own.
  std::string doc = r ? std::move(*r) : ErrorDocument(c, ToS3Error(r.error()));
  if (doc.rfind(kXMLDeclaration, 0) == 0) doc.erase(0, kXMLDeclaration.size());
  (void)c.w.WriteString(doc);
}

// ---------------------------------------------------------------------------
// Service and bucket operations

Status ListBuckets(Call& c) {
  auto buckets = NY_TRY(c.layer.ListBuckets(c.ctx));
  XMLWriter x;
  x.Open("ListAllMyBucketsResult", kS3Namespace);
  x.Open("Owner").Elem("ID", c.verified.access_key).Elem("DisplayName", c.verified.access_key).Close();
  x.Open("Buckets");
  for (const auto& b : buckets) {
    x.Open("Bucket").Elem("Name", b.name).Elem("CreationDate", ISO8601(b.created)).Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status MakeBucket(Call& c) {
  std::string location;
  if (c.req.ContentLength().value_or(0) > 0 || c.req.Chunked()) {
    std::string body = NY_TRY(ReadXMLBody(c));
    if (!body.empty()) {
      pugi::xml_document doc;
      if (!doc.load_buffer(body.data(), body.size())) return std::unexpected(Fail(kMalformedXML));
      auto root = doc.child("CreateBucketConfiguration");
      if (!root) return std::unexpected(Fail(kMalformedXML));
      location = root.child_value("LocationConstraint");
    }
  }
  NY_RETURN_IF_ERROR(c.layer.MakeBucketWithLocation(c.ctx, c.bucket, location));
  c.w.SetHeader("Location", "/" + c.bucket);
  c.w.SetHeader("Content-Length", "0");
  (void)c.w.WriteHeader(200);
  return Ok();
}

Status HeadBucket(Call& c) {
  NY_TRY(c.layer.GetBucketInfo(c.ctx, c.bucket));
  c.w.SetHeader("Content-Length", "0");
  c.w.SetHeader("x-amz-bucket-region", c.impl.cfg.region);
  (void)c.w.WriteHeader(200);
  return Ok();
}

Status DeleteBucket(Call& c) {
  NY_RETURN_IF_ERROR(c.layer.DeleteBucket(c.ctx, c.bucket));
  (void)c.w.WriteHeader(204);
  return Ok();
}

Status GetLocation(Call& c) {
  NY_TRY(c.layer.GetBucketInfo(c.ctx, c.bucket));
  std::string region = c.impl.cfg.region == "us-east-1" ? "" : c.impl.cfg.region;
  XMLWriter x;
  std::string doc = x.Finish();
  doc += "<LocationConstraint xmlns=\"" + std::string(kS3Namespace) + "\">" + XMLEscape(region) +
         "</LocationConstraint>";
  WriteXML(c, 200, doc);
  return Ok();
}

void WriteContents(XMLWriter& x, const ObjectInfo& o, bool url, bool owner,
                   const std::string& access_key) {
  x.Open("Contents");
  x.Elem("Key", url ? URLEncodeKey(o.name) : o.name);
  x.Elem("LastModified", ISO8601(o.mod_time));
  x.Elem("ETag", Quoted(o.etag));
  x.Elem("Size", std::to_string(o.size));
  if (owner) x.Open("Owner").Elem("ID", access_key).Elem("DisplayName", access_key).Close();
  x.Elem("StorageClass", o.storage_class.empty() ? "STANDARD" : o.storage_class);
  x.Close();
}

Status ListObjects(Call& c) {
  bool v2 = c.Q("list-type") == "2";
  std::string prefix = c.Q("prefix");
  std::string delimiter = c.Q("delimiter");
  std::string enc = c.Q("encoding-type");
  if (!enc.empty() && enc != "url") {
    return std::unexpected(Fail(kInvalidArgument, "Invalid Encoding Method specified in Request"));
  }
  bool url = enc == "url";
  int max_keys = kMaxKeys;
  if (c.Has("max-keys")) {
    max_keys = NY_TRY(ParseIntArg(c.Q("max-keys"), "max-keys"));
    if (max_keys < 0) return std::unexpected(Fail(kInvalidArgument, "Argument max-keys must be an integer between 0 and 2147483647"));
    max_keys = std::min(max_keys, kMaxKeys);
  }
  auto E = [&](const std::string& s) { return url ? URLEncodeKey(s) : s; };
  XMLWriter x;
  x.Open("ListBucketResult", kS3Namespace);
  x.Elem("Name", c.bucket);
  x.Elem("Prefix", E(prefix));
  if (!v2) {
    std::string marker = c.Q("marker");
    auto r = NY_TRY(c.layer.ListObjects(c.ctx, c.bucket, prefix, marker, delimiter, max_keys));
    x.Elem("Marker", E(marker));
    if (r.is_truncated && !r.next_marker.empty()) x.Elem("NextMarker", E(r.next_marker));
    x.Elem("MaxKeys", std::to_string(max_keys));
    if (!delimiter.empty()) x.Elem("Delimiter", E(delimiter));
    if (url) x.Elem("EncodingType", "url");
    x.Elem("IsTruncated", r.is_truncated ? "true" : "false");
    for (const auto& o : r.objects) WriteContents(x, o, url, true, c.verified.access_key);
    for (const auto& p : r.prefixes) x.Open("CommonPrefixes").Elem("Prefix", E(p)).Close();
  } else {
    std::string token;
    if (c.Has("continuation-token")) {
      auto raw = encoding::Base64StdDecode(c.Q("continuation-token"));
      if (!raw || c.Q("continuation-token").empty()) {
        return std::unexpected(Fail(kInvalidArgument, "The continuation token provided is incorrect"));
      }
      token.assign(reinterpret_cast<const char*>(raw->data()), raw->size());
    }
    std::string start_after = c.Q("start-after");
    bool fetch_owner = c.Q("fetch-owner") == "true";
    auto r = NY_TRY(c.layer.ListObjectsV2(c.ctx, c.bucket, prefix, token, delimiter, max_keys,
                                          fetch_owner, start_after));
    x.Elem("MaxKeys", std::to_string(max_keys));
    if (!delimiter.empty()) x.Elem("Delimiter", E(delimiter));
    if (url) x.Elem("EncodingType", "url");
    x.Elem("IsTruncated", r.is_truncated ? "true" : "false");
    x.Elem("KeyCount", std::to_string(r.objects.size() + r.prefixes.size()));
    if (c.Has("continuation-token")) x.Elem("ContinuationToken", c.Q("continuation-token"));
    if (r.is_truncated && !r.next_continuation_token.empty()) {
      x.Elem("NextContinuationToken",
             encoding::Base64StdEncode(io::AsBytes(r.next_continuation_token)));
    }
    if (c.Has("start-after")) x.Elem("StartAfter", E(start_after));
    for (const auto& o : r.objects) WriteContents(x, o, url, fetch_owner, c.verified.access_key);
    for (const auto& p : r.prefixes) x.Open("CommonPrefixes").Elem("Prefix", E(p)).Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status DeleteMultiple(Call& c) {
  // The document must carry an integrity check (Content-MD5, or a checksum in
  // a header or trailer); the checked body reader verifies it.
  bool checked = c.H("content-md5").has_value() || c.H("x-amz-trailer").has_value();
  for (const auto& [k, v] : c.areq.headers) {
    if (k.rfind("x-amz-checksum-", 0) == 0) checked = true;
  }
  if (!checked) {
    return std::unexpected(
        Fail(kInvalidRequest, "Missing required header for this request: Content-MD5"));
  }
  std::string body = NY_TRY(ReadXMLBody(c));
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::unexpected(Fail(kMalformedXML));
  auto root = doc.child("Delete");
  if (!root) return std::unexpected(Fail(kMalformedXML));
  bool quiet = std::string(root.child_value("Quiet")) == "true";
  std::vector<std::string> keys;
  for (auto o : root.children("Object")) {
    if (!o.child("Key")) return std::unexpected(Fail(kMalformedXML));
    keys.emplace_back(o.child_value("Key"));
    if (keys.size() > 1000) return std::unexpected(Fail(kMalformedXML, "more than 1000 keys"));
  }
  if (keys.empty()) return std::unexpected(Fail(kMalformedXML));
  // The bucket must exist for the request as a whole.
  NY_TRY(c.layer.GetBucketInfo(c.ctx, c.bucket));
  XMLWriter x;
  x.Open("DeleteResult", kS3Namespace);
  for (const auto& key : keys) {
    Status st = IsValidObjectName(key) ? c.layer.DeleteObject(c.ctx, c.bucket, key)
                                       : Status(std::unexpected(ObjectNameInvalid(c.bucket, key)));
    if (st || st.error().Has(kObjectNotFound)) {
      if (!quiet) x.Open("Deleted").Elem("Key", key).Close();
    } else {
      S3Error e = ToS3Error(st.error());
      x.Open("Error").Elem("Key", key).Elem("Code", e.code).Elem("Message", e.message).Close();
    }
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

// ---------------------------------------------------------------------------
// Object operations

Status GetObject(Call& c, bool head) {
  // partNumber: objects are served as single-part objects (the layer keeps
  // no part boundaries), so part 1 is the whole object, as S3 answers for an
  // object that was not uploaded in parts, and any other part is not there.
  int part_number = 0;
  if (c.Has("partNumber")) {
    auto pn = ParseIntArg(c.Q("partNumber"), "partNumber");
    if (!pn || *pn < 1 || *pn > kMaxParts) {
      return std::unexpected(
          Fail(kInvalidArgument, "Part number must be an integer between 1 and 10000, inclusive"));
    }
    if (c.H("range")) {
      return std::unexpected(
          Fail(kInvalidRequest, "Cannot specify both Range header and partNumber query parameter"));
    }
    part_number = *pn;
  }
  auto oi = NY_TRY(c.layer.GetObjectInfo(c.ctx, c.bucket, c.object));
  if (int st = CheckConditions(c, oi, "")) {
    if (st == 412) return std::unexpected(Fail(kPreconditionFailed));
    if (!oi.etag.empty()) c.w.SetHeader("ETag", Quoted(oi.etag));
    if (!oi.mod_time.IsZero()) c.w.SetHeader("Last-Modified", HTTPDate(oi.mod_time));
    (void)c.w.WriteHeader(304);
    return Ok();
  }
  std::optional<ByteRange> range;
  if (part_number > 1) return std::unexpected(Fail(kInvalidPartNumber));
  if (part_number == 1 && oi.size > 0) range = ByteRange{0, oi.size};
  if (auto rh = c.H("range")) range = NY_TRY(ParseRange(*rh, oi.size));
  int status = 200;
  int64_t start = 0, length = oi.size;
  if (range) {
    status = 206;
    start = range->start;
    length = range->length;
    c.w.SetHeader("Content-Range",
                  fmt::format("bytes {}-{}/{}", start, start + length - 1, oi.size));
  }
  ObjectHeaders(c, oi);
  c.w.SetHeader("Content-Length", std::to_string(length));
  if (head) {
    (void)c.w.WriteHeader(status);
    return Ok();
  }
  ObjectWriter writer(c.w, status);
  auto st = c.layer.GetObject(c.ctx, c.bucket, c.object, start, range ? length : -1, writer,
                              oi.etag);
  if (!st) {
    if (writer.Started()) {
      c.w.CloseAfter();
      return Ok();
    }
    return st;
  }
  if (!c.w.HeaderSent()) (void)c.w.WriteHeader(status);
  return Ok();
}

Status PutObject(Call& c) {
  if (auto d = c.verified.PayloadSize(); d > kMaxObjectSize) {
    return std::unexpected(Fail(kEntityTooLarge));
  }
  if (!c.req.ContentLength() && !c.req.Chunked()) return std::unexpected(Fail(kMissingContentLength));
  Metadata meta = MetadataFromHeaders(c);
  auto body = NY_TRY(OpenBody(c));
  auto oi = NY_TRY(c.layer.PutObject(c.ctx, c.bucket, c.object, *body, meta));
  DetachBody(c);
  std::string etag = oi.etag.empty() ? body->ComputedMD5() : oi.etag;
  if (!etag.empty()) c.w.SetHeader("ETag", Quoted(etag));
  c.w.SetHeader("Content-Length", "0");
  (void)c.w.WriteHeader(200);
  return Ok();
}

// "/bucket/key" or "bucket/key", percent-encoded, maybe with "?versionId=".
Result<std::pair<std::string, std::string>> ParseCopySource(const std::string& header) {
  std::string src = header;
  if (auto q = src.find('?'); q != std::string::npos) {
    if (src.substr(q + 1).rfind("versionId=", 0) == 0 && src.substr(q + 11) != "null") {
      return std::unexpected(NotImplemented());
    }
    src = src.substr(0, q);
  }
  auto decoded = auth::URIDecode(src, false);
  if (!decoded) return std::unexpected(Fail(kInvalidArgument, "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  std::string s = *decoded;
  if (!s.empty() && s[0] == '/') s = s.substr(1);
  auto slash = s.find('/');
  if (slash == std::string::npos) {
    return std::unexpected(Fail(kInvalidArgument, "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  }
  std::string b = s.substr(0, slash), o = s.substr(slash + 1);
  if (!IsValidBucketName(b)) return std::unexpected(BucketNameInvalid(b));
  if (!IsValidObjectName(o)) return std::unexpected(ObjectNameInvalid(b, o));
  return std::make_pair(b, o);
}

Status CopyObject(Call& c) {
  auto [sb, so] = NY_TRY(ParseCopySource(*c.H("x-amz-copy-source")));
  auto src = NY_TRY(c.layer.GetObjectInfo(c.ctx, sb, so));
  if (CheckConditions(c, src, "x-amz-copy-source-")) return std::unexpected(Fail(kPreconditionFailed));
  std::string directive = c.H("x-amz-metadata-directive").value_or("COPY");
  if (directive != "COPY" && directive != "REPLACE") {
    return std::unexpected(Fail(kInvalidArgument, "Unknown metadata directive."));
  }
  if (sb == c.bucket && so == c.object && directive == "COPY") {
    return std::unexpected(Fail(kInvalidRequest,
                                "This copy request is illegal because it is trying to copy an "
                                "object to itself without changing the object's metadata, storage "
                                "class, website redirect location or encryption attributes."));
  }
  ObjectInfo info = src;
  if (directive == "REPLACE") {
    Metadata m = MetadataFromHeaders(c);
    info.content_type = m.count("content-type") ? m["content-type"] : "";
    m.erase("content-type");
    info.user_defined = m;
  }
  ObjectLayer& layer = c.layer;
  std::string db = c.bucket, dobj = c.object;
  RunLong(c, [&layer, sb = sb, so = so, db, dobj, info]() -> Result<std::string> {
    auto ctx = Context::Background();
    auto oi = NY_TRY(layer.CopyObject(ctx, sb, so, db, dobj, info));
    XMLWriter x;
    x.Open("CopyObjectResult", kS3Namespace);
    x.Elem("LastModified", ISO8601(oi.mod_time));
    x.Elem("ETag", Quoted(oi.etag));
    return x.Finish();
  });
  return Ok();
}

Status NewMultipart(Call& c) {
  auto id = NY_TRY(c.layer.NewMultipartUpload(c.ctx, c.bucket, c.object, MetadataFromHeaders(c)));
  XMLWriter x;
  x.Open("InitiateMultipartUploadResult", kS3Namespace);
  x.Elem("Bucket", c.bucket).Elem("Key", c.object).Elem("UploadId", id);
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status PutPart(Call& c) {
  int part = NY_TRY(ParseIntArg(c.Q("partNumber"), "partNumber"));
  if (part < 1 || part > kMaxParts) {
    return std::unexpected(Fail(kInvalidArgument, "Part number must be an integer between 1 and 10000, inclusive"));
  }
  std::string upload_id = c.Q("uploadId");
  if (c.H("x-amz-copy-source")) {
    auto [sb, so] = NY_TRY(ParseCopySource(*c.H("x-amz-copy-source")));
    auto src = NY_TRY(c.layer.GetObjectInfo(c.ctx, sb, so));
    auto pi = NY_TRY(c.layer.CopyObjectPart(c.ctx, sb, so, c.bucket, c.object, upload_id, part, 0,
                                            src.size, src));
    XMLWriter x;
    x.Open("CopyPartResult", kS3Namespace);
    x.Elem("LastModified", ISO8601(pi.last_modified)).Elem("ETag", Quoted(pi.etag));
    WriteXML(c, 200, x.Finish());
    return Ok();
  }
  if (c.verified.PayloadSize() > kMaxObjectSize) return std::unexpected(Fail(kEntityTooLarge));
  if (!c.req.ContentLength() && !c.req.Chunked()) return std::unexpected(Fail(kMissingContentLength));
  auto body = NY_TRY(OpenBody(c));
  auto pi = NY_TRY(c.layer.PutObjectPart(c.ctx, c.bucket, c.object, upload_id, part, *body));
  DetachBody(c);
  std::string etag = pi.etag;
  if (etag.empty()) etag = body->ComputedMD5();
  if (etag.empty()) etag = fmt::format("{:032x}", static_cast<unsigned>(part));
  c.w.SetHeader("ETag", Quoted(etag));
  c.w.SetHeader("Content-Length", "0");
  (void)c.w.WriteHeader(200);
  return Ok();
}

Status CompleteMultipart(Call& c) {
  std::string body = NY_TRY(ReadXMLBody(c));
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::unexpected(Fail(kMalformedXML));
  auto root = doc.child("CompleteMultipartUpload");
  if (!root) return std::unexpected(Fail(kMalformedXML));
  std::vector<CompletePart> parts;
  for (auto p : root.children("Part")) {
    auto n = ParseIntArg(p.child_value("PartNumber"), "PartNumber");
    if (!n || *n < 1 || *n > kMaxParts) return std::unexpected(Fail(kMalformedXML));
    if (!parts.empty() && *n <= parts.back().part_number) {
      return std::unexpected(Fail(kInvalidPartOrder));
    }
    parts.push_back({*n, Unquote(p.child_value("ETag"))});
    if (parts.size() > static_cast<size_t>(kMaxParts)) return std::unexpected(Fail(kMalformedXML));
  }
  if (parts.empty()) return std::unexpected(Fail(kMalformedXML));
  ObjectLayer& layer = c.layer;
  std::string b = c.bucket, o = c.object, id = c.Q("uploadId"), host = c.req.Host();
  std::string scheme = c.req.IsTLS() ? "https" : "http";
  RunLong(c, [&layer, b, o, id, parts, host, scheme]() -> Result<std::string> {
    auto ctx = Context::Background();
    auto oi = NY_TRY(layer.CompleteMultipartUpload(ctx, b, o, id, parts));
    XMLWriter x;
    x.Open("CompleteMultipartUploadResult", kS3Namespace);
    x.Elem("Location", fmt::format("{}://{}/{}/{}", scheme, host, b, URLEncodeKey(o)));
    x.Elem("Bucket", b).Elem("Key", o).Elem("ETag", Quoted(oi.etag));
    return x.Finish();
  });
  return Ok();
}

Status AbortMultipart(Call& c) {
  NY_RETURN_IF_ERROR(c.layer.AbortMultipartUpload(c.ctx, c.bucket, c.object, c.Q("uploadId")));
  (void)c.w.WriteHeader(204);
  return Ok();
}

Status ListParts(Call& c) {
  int marker = 0, max_parts = 1000;
  if (c.Has("part-number-marker")) marker = NY_TRY(ParseIntArg(c.Q("part-number-marker"), "part-number-marker"));
  if (c.Has("max-parts")) max_parts = NY_TRY(ParseIntArg(c.Q("max-parts"), "max-parts"));
  if (marker < 0) return std::unexpected(Fail(kInvalidArgument, "Argument part-number-marker must be an integer between 0 and 2147483647"));
  if (max_parts < 0) return std::unexpected(Fail(kInvalidArgument, "Argument max-parts must be an integer between 0 and 2147483647"));
  max_parts = std::min(max_parts, 1000);
  auto r = NY_TRY(c.layer.ListObjectParts(c.ctx, c.bucket, c.object, c.Q("uploadId"), marker,
                                          max_parts));
  XMLWriter x;
  x.Open("ListPartsResult", kS3Namespace);
  x.Elem("Bucket", c.bucket).Elem("Key", c.object).Elem("UploadId", c.Q("uploadId"));
  x.Open("Initiator").Elem("ID", c.verified.access_key).Elem("DisplayName", c.verified.access_key).Close();
  x.Open("Owner").Elem("ID", c.verified.access_key).Elem("DisplayName", c.verified.access_key).Close();
  x.Elem("StorageClass", r.storage_class.empty() ? "STANDARD" : r.storage_class);
  x.Elem("PartNumberMarker", std::to_string(marker));
  x.Elem("NextPartNumberMarker", std::to_string(r.next_part_number_marker));
  x.Elem("MaxParts", std::to_string(max_parts));
  x.Elem("IsTruncated", r.is_truncated ? "true" : "false");
  for (const auto& p : r.parts) {
    x.Open("Part");
    x.Elem("PartNumber", std::to_string(p.part_number));
    x.Elem("LastModified", ISO8601(p.last_modified));
    x.Elem("ETag", Quoted(p.etag));
    x.Elem("Size", std::to_string(p.size));
    x.Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status ListUploads(Call& c) {
  int max = 1000;
  if (c.Has("max-uploads")) max = std::clamp(NY_TRY(ParseIntArg(c.Q("max-uploads"), "max-uploads")), 0, 1000);
  auto r = NY_TRY(c.layer.ListMultipartUploads(c.ctx, c.bucket, c.Q("prefix"), c.Q("key-marker"),
                                               c.Q("upload-id-marker"), c.Q("delimiter"), max));
  XMLWriter x;
  x.Open("ListMultipartUploadsResult", kS3Namespace);
  x.Elem("Bucket", c.bucket).Elem("KeyMarker", r.key_marker).Elem("UploadIdMarker", r.upload_id_marker);
  x.Elem("NextKeyMarker", r.next_key_marker).Elem("NextUploadIdMarker", r.next_upload_id_marker);
  x.Elem("MaxUploads", std::to_string(max)).Elem("IsTruncated", r.is_truncated ? "true" : "false");
  for (const auto& u : r.uploads) {
    x.Open("Upload").Elem("Key", u.object).Elem("UploadId", u.upload_id);
    x.Elem("Initiated", ISO8601(u.initiated)).Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

// Sub-resources this server answers; any other one is NotImplemented.
bool KnownSubresource(const std::string& k) {
  static const char* known[] = {"location", "delete", "policy", "uploads", "uploadId", "partNumber",
                                "list-type", "prefix", "delimiter", "marker", "max-keys",
                                "continuation-token", "start-after", "fetch-owner",
                                "encoding-type", "part-number-marker", "max-parts",
                                "max-uploads", "key-marker", "upload-id-marker",
                                "response-content-type", "response-content-language",
                                "response-expires", "response-cache-control",
                                "response-content-disposition", "response-content-encoding",
                                "X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",
                                "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature",
                                "X-Amz-Security-Token", "x-id", "versionId",
                                // Signature Version 2 presigned URLs.
                                "AWSAccessKeyId", "Signature", "Expires"};
  // Signature parameters and headers a client hoisted into the query.
  if (k.size() > 6 && (k.compare(0, 6, "X-Amz-") == 0 || k.compare(0, 6, "x-amz-") == 0)) {
    return true;
  }
  for (const char* s : known) {
    if (k == s) return true;
  }
  return false;
}

Status Route(Call& c) {
  const std::string& m = c.req.Method();
  for (const auto& [k, v] : c.query) {
    if (!KnownSubresource(k)) return std::unexpected(NotImplemented());
    if (k == "versionId" && v != "null" && !v.empty()) return std::unexpected(NotImplemented());
  }
  if (c.bucket.empty()) {
    if (m == "GET") return ListBuckets(c);
    return std::unexpected(Fail(kMethodNotAllowed));
  }
  if (c.object.empty()) {
    if (c.Has("policy")) {
      if (m == "GET") {
        auto p = NY_TRY(c.layer.GetBucketPolicy(c.ctx, c.bucket));
        http::WriteResponse(c.w, 200, "application/json", p);
        return Ok();
      }
      if (m == "PUT") {
        std::string doc = NY_TRY(ReadXMLBody(c));  // same 2 MiB cap for the JSON document
        NY_RETURN_IF_ERROR(c.layer.SetBucketPolicy(c.ctx, c.bucket, doc));
        (void)c.w.WriteHeader(204);
        return Ok();
      }
      if (m == "DELETE") {
        NY_RETURN_IF_ERROR(c.layer.DeleteBucketPolicy(c.ctx, c.bucket));
        (void)c.w.WriteHeader(204);
        return Ok();
      }
      return std::unexpected(Fail(kMethodNotAllowed));
    }
    if (m == "GET" && c.Has("location")) return GetLocation(c);
    if (m == "GET" && c.Has("uploads")) return ListUploads(c);
    if (m == "GET") return ListObjects(c);
    if (m == "HEAD") return HeadBucket(c);
    if (m == "PUT") return MakeBucket(c);
    if (m == "DELETE") return DeleteBucket(c);
    if (m == "POST" && c.Has("delete")) return DeleteMultiple(c);
    return std::unexpected(Fail(kMethodNotAllowed));
  }
  if (m == "GET" && c.Has("uploadId")) return ListParts(c);
  if (m == "GET") return GetObject(c, false);
  if (m == "HEAD") return GetObject(c, true);
  if (m == "PUT" && c.Has("partNumber") && c.Has("uploadId")) return PutPart(c);
  if (m == "PUT" && c.H("x-amz-copy-source")) return CopyObject(c);
  if (m == "PUT") return PutObject(c);
  if (m == "POST" && c.Has("uploads")) return NewMultipart(c);
  if (m == "POST" && c.Has("uploadId")) return CompleteMultipart(c);
  if (m == "DELETE" && c.Has("uploadId")) return AbortMultipart(c);
  if (m == "DELETE") {
    auto st = c.layer.DeleteObject(c.ctx, c.bucket, c.object);
    if (!st && !st.error().Has(kObjectNotFound)) return st;
    (void)c.w.WriteHeader(204);
    return Ok();
  }
  return std::unexpected(Fail(kMethodNotAllowed));
}

Result<Query> ParseQuery(const std::string& raw) {
  Query q;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string part = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? raw.size() : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = auth::URIDecode(part.substr(0, eq), true);
    auto v = auth::URIDecode(eq == std::string::npos ? "" : part.substr(eq + 1), true);
    if (!k || !v) return std::unexpected(Fail(kInvalidArgument, "invalid query"));
    q.emplace(*k, *v);
  }
  return q;
}

}  // namespace

// ---------------------------------------------------------------------------

void APIServer::Handle(http::Request& req, http::ResponseWriter& w) {
  Call c{req, w, *impl_, *impl_->layer, {}, {}, {}, {}, {}, {}, {}};
  c.request_id = fmt::format("{:016X}", impl_->next_id.fetch_add(1));
  w.SetHeader("x-amz-request-id", c.request_id);
  w.SetHeader("Server", "NyrdaS3");

  // Path-style addressing: split the raw path before decoding so that an
  // encoded "/" can never move from the bucket name into the key.
  const std::string& raw = req.Path();
  std::string rest = raw.size() > 1 ? raw.substr(1) : "";
  auto slash = rest.find('/');
  std::string raw_bucket = rest.substr(0, slash);
  std::string raw_object = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // Virtual-host style: "<bucket>.<domain>" in the Host header.
  if (!impl_->cfg.domains.empty()) {
    std::string host = Lower(req.Host());
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host = host.substr(0, colon);
    }
    for (const auto& d : impl_->cfg.domains) {
      std::string suffix = "." + Lower(d);
      if (host.size() > suffix.size() &&
          host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
        raw_bucket = host.substr(0, host.size() - suffix.size());
        raw_object = rest;
        break;
      }
    }
  }
  auto dec_bucket = auth::URIDecode(raw_bucket, false);
  auto dec_object = auth::URIDecode(raw_object, false);
  auto dec_path = auth::URIDecode(raw, false);
  c.resource = dec_path ? *dec_path : raw;
  if (!dec_bucket || !dec_object) {
    return WriteError(c, Fail(kInvalidArgument, "invalid percent-encoding in the path"));
  }
  c.bucket = *dec_bucket;
  c.object = *dec_object;

  auto q = ParseQuery(req.RawQuery());
  if (!q) return WriteError(c, q.error());
  c.query = std::move(*q);

  c.areq.method = req.Method();
  c.areq.raw_path = req.Path();
  c.areq.raw_query = req.RawQuery();
  for (const auto& [k, v] : req.Headers()) c.areq.headers.emplace_back(Lower(k), v);
  auto v = auth::Authenticate(c.areq, {impl_->cfg.credentials.access_key,
                                       impl_->cfg.credentials.secret_key});
  if (!v) return WriteError(c, v.error());
  c.verified = std::move(*v);

  // "//key" names no bucket but an object: never a service request.
  if (c.bucket.empty() ? !c.object.empty() : !IsValidBucketName(c.bucket)) {
    return WriteError(c, BucketNameInvalid(c.bucket));
  }
  if (!c.object.empty() && !IsValidObjectName(c.object)) {
    return WriteError(c, ObjectNameInvalid(c.bucket, c.object));
  }
  auto st = Route(c);
  // A reader a layer kept (Share) must not reach the connection from now on.
  DetachBody(c);
  if (!st) WriteError(c, st.error());
}

Result<std::unique_ptr<APIServer>> APIServer::New(APIConfig cfg,
                                                  std::shared_ptr<ObjectLayer> layer) {
  if (cfg.credentials.access_key.empty() || cfg.credentials.secret_key.empty()) {
    return std::unexpected(Error("s3: the access key and the secret key must not be empty"));
  }
  if (!layer) return std::unexpected(Error("s3: no object layer"));
  std::unique_ptr<APIServer> s(new APIServer());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->cfg = cfg;
  s->impl_->layer = std::move(layer);
  APIServer* raw = s.get();
  s->http_ = NY_TRY(http::Server::Listen(
      cfg.address, [raw](http::Request& r, http::ResponseWriter& w) { raw->Handle(r, w); },
      cfg.http));
  return s;
}

APIServer::~APIServer() { Stop(); }

const std::string& APIServer::Address() const { return http_->Address(); }
uint16_t APIServer::Port() const { return http_->Port(); }
void APIServer::Start() { http_->Start(); }
Status APIServer::Serve() { return http_->Serve(); }
void APIServer::Stop() {
  if (http_) http_->Stop();
}

}  // namespace nyrda::s3
