#include "platform/s3/call.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/s3/http_text.h"
#include "platform/s3/xml.h"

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
    if (slash != std::string::npos) c.w.SetHeader("Content-Range", "bytes */" + m.substr(slash + 1));
  }
  if (c.req.Method() == "HEAD") {
    c.w.SetHeader("Content-Length", "0");
    (void)c.w.WriteHeader(e.status);
    return;
  }
  WriteXML(c, e.status, ErrorDocument(c, e));
}


Metadata MetadataFromHeaders(const Call& c) {
  Metadata m;
  for (const auto& [k, v] : c.req.Headers()) {
    std::string name = Lower(k);
    if (name == "content-type" || IsStandardObjectHeader(name)) {
      m[name] = v;
    } else if (name.rfind("x-amz-meta-", 0) == 0 && name.size() > 11) {
      m[name.substr(11)] = v;
    }
  }
  return m;
}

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

}  // namespace nyrda::s3::api
