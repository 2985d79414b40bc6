#include "platform/s3/call.h"

#include <thread>

#include <fmt/format.h>

#include "platform/s3/http_text.h"
#include "platform/s3/xml.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3::api {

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

std::string BusyResponse() {
  S3Error e = ToS3Error(SlowDown("no thread or slot for the connection"));
  XMLWriter x;
  x.Open("Error");
  x.Elem("Code", e.code).Elem("Message", e.message).Elem("RequestId", "").Elem("HostId", "");
  std::string doc = x.Finish();
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/xml\r\nConnection: close\r\n"
      "Retry-After: 1\r\nServer: NyrdaS3\r\nContent-Length: {}\r\n\r\n{}",
      e.status, http::StatusText(e.status), doc.size(), doc);
}

void WriteError(Call& c, const Error& err) {
  S3Error e = ToS3Error(err);
  if (c.w.HeaderSent()) {
    // Too late for an answer of its own: the client sees a failed transfer (a reset connection).
    c.w.Abort();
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
    if (slash != std::string::npos)
      c.w.SetHeader("Content-Range", "bytes */" + m.substr(slash + 1));
  }
  if (c.req.Method() == "HEAD") {
    c.w.SetHeader("Content-Length", "0");
    (void)c.w.WriteHeader(e.status);
    return;
  }
  WriteXML(c, e.status, ErrorDocument(c, e));
}

namespace {

// A Content-Encoding without the "aws-chunked" coding, which names the
// upload's framing (decoded before the layer reads the body), not the
// object's encoding.
std::string WithoutAWSChunked(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view e = value.substr(0, comma);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (!e.empty() && Lower(e) != "aws-chunked") {
      if (!out.empty()) out += ",";
      out += e;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Metadata MetadataFromHeaders(const Call& c) {
  Metadata m;
  for (const auto& [k, v] : c.req.Headers()) {
    std::string name = Lower(k);
    if (name == "content-encoding") {
      if (std::string rest = WithoutAWSChunked(v); !rest.empty()) m[name] = rest;
    } else if (name == "content-type" || IsStandardObjectHeader(name)) {
      m[name] = v;
    } else if (name.rfind("x-amz-meta-", 0) == 0 && name.size() > 11) {
      m[name.substr(11)] = v;
    }
  }
  return m;
}

void RunLong(Call& c, std::function<Result<std::string>()> op) {
  struct Shared {
    sync::Mutex mu;
    sync::CondVar cv;
    bool done NY_GUARDED_BY(mu) = false;
    std::optional<Result<std::string>> result NY_GUARDED_BY(mu);
  };
  auto sh = std::make_shared<Shared>();
  auto work = [sh, op = std::move(op)] {
    auto r = op();
    sync::MutexLock lock(sh->mu);
    sh->result = std::move(r);
    sh->done = true;
    sh->cv.NotifyAll();
  };
  const auto& start = c.impl.cfg.http.start_thread;
  auto started_worker = start ? start(std::move(work)) : http::StartThread(std::move(work));
  if (!started_worker) return WriteError(c, SlowDown(started_worker.error().Text()));
  std::jthread worker = std::move(*started_worker);
  sync::UniqueLock lock(sh->mu);
  bool started = false;
  bool gone = false;  // a write failed: the client is gone, only the result is awaited
  while (!sh->cv.WaitFor(lock, c.impl.cfg.keep_alive_interval,
                         [&]() NY_REQUIRES(sh->mu) { return sh->done; })) {
    if (gone) continue;
    lock.Unlock();
    if (!started) {
      c.w.SetHeader("Content-Type", "application/xml");
      (void)c.w.WriteHeader(200);
      // XML parsers refuse whitespace before the declaration, so it comes
      // first and the padding after it (where the grammar allows it).
      (void)c.w.WriteString(kXMLDeclaration);
      started = true;
    }
    if (!c.w.WriteString(" ")) gone = true;
    lock.Lock();
  }
  auto r = std::move(*sh->result);
  lock.Unlock();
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

}  // namespace nyrda::s3::api
