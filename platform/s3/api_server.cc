/*
 * Takes each HTTP request through an in-flight limit, bucket and key parsing, signature check and
 * name checks before the router calls the layer; the first step that fails writes the error answer
 * and ends the request. Per-request state lives in a Call on Handle's stack, while requests share
 * impl_, whose counters are atomic. New checks the configuration, fills impl_ and binds the
 * listener, and nothing is served until Start or Serve.
 */
#include "platform/s3/api_server.h"

#include <fmt/format.h>

#include "platform/s3/auth/auth.h"
#include "platform/s3/call.h"
#include "platform/s3/http_text.h"
#include "platform/s3/names.h"
#include "platform/s3/router.h"

namespace nyrda::s3 {

using api::Call;
using api::DetachBody;
using api::Fail;
using api::kInvalidArgument;
using api::Lower;
using api::ParseQuery;
using api::Route;
using api::WriteError;

void APIServer::Handle(http::Request& req, http::ResponseWriter& w) {
  Call c{req, w, *impl_, *impl_->layer, {}, {}, {}, {}, {}, {}, {}};
  c.ctx = req.Ctx();
  // Sixteen hex digits padded with zeros, so id 255 becomes 00000000000000FF. It is set before the
  // first possible return so that refusals carry it too.
  c.request_id = fmt::format("{:016X}", impl_->next_id.fetch_add(1));
  w.SetHeader("x-amz-request-id", c.request_id);
  w.SetHeader("Server", "NyrdaS3");

  // Requests in flight are bounded: one beyond the limit is told to retry.
  struct InFlight {
    std::atomic<size_t>& n;
    // Runs on every way out of Handle, the refusal below included, so each increment is undone
    // once.
    ~InFlight() { n.fetch_sub(1); }
  } in_flight{impl_->in_flight};
  // fetch_add returns the old count, hence the + 1 for this request. With a limit of 256, the
  // 257th sees running = 257 and is refused with "256 requests in flight".
  size_t running = impl_->in_flight.fetch_add(1) + 1;
  if (impl_->cfg.max_requests_in_flight > 0 && running > impl_->cfg.max_requests_in_flight) {
    return WriteError(c, SlowDown(fmt::format("{} requests in flight", running - 1)));
  }

  // Path-style addressing: split the raw path before decoding so that an
  // encoded "/" can never move from the bucket name into the key.
  const std::string& raw = req.Path();
  // "/bucket/a/b" gives bucket "bucket" and key "a/b"; "/" leaves both empty, which is a service
  // request. In "/bu%2Fcket/key" the bucket decodes to "bu/cket", which the name check refuses.
  std::string rest = raw.size() > 1 ? raw.substr(1) : "";
  auto slash = rest.find('/');
  std::string raw_bucket = rest.substr(0, slash);
  std::string raw_object = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // Virtual-host style: "<bucket>.<domain>" in the Host header.
  if (!impl_->cfg.domains.empty()) {
    std::string host = Lower(req.Host());
    // Drops the port. A host with "]" is an IPv6 literal, whose colons belong to the address, so
    // it is left whole.
    if (auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos) {
      host = host.substr(0, colon);
    }
    for (const auto& d : impl_->cfg.domains) {
      // The leading dot makes the match start at a label boundary, and the strict size test
      // demands a non-empty bucket: "s3.test" itself stays path style. The first match in
      // configured order wins, so with "test" listed before "s3.test" the host "b.s3.test" names
      // bucket "b.s3".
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
  // Set ahead of the failure return, with the raw path as fallback, so the Call has a resource
  // even when decoding fails.
  c.resource = dec_path ? *dec_path : raw;
  if (!dec_bucket || !dec_object) {
    return WriteError(c, Fail(kInvalidArgument, "invalid percent-encoding in the path"));
  }
  c.bucket = *dec_bucket;
  c.object = *dec_object;

  auto q = ParseQuery(req.RawQuery());
  if (!q) return WriteError(c, q.error());
  c.query = std::move(*q);

  // Signature V4 covers the encoded path and query as the client sent them, so the raw forms go
  // in, not the decoded ones. Its canonical header names are lower case.
  c.areq.method = req.Method();
  c.areq.raw_path = req.Path();
  c.areq.raw_query = req.RawQuery();
  for (const auto& [k, v] : req.Headers()) c.areq.headers.emplace_back(Lower(k), v);
  auto v = auth::Authenticate(c.areq, {impl_->cfg.credentials.access_key,
                                       impl_->cfg.credentials.secret_key, impl_->cfg.region});
  if (!v) return WriteError(c, v.error());
  c.verified = std::move(*v);

  // "//key" names no bucket but an object: never a service request.
  if (c.bucket.empty() ? !c.object.empty() : !IsValidBucketName(c.bucket)) {
    return WriteError(c, BucketNameInvalid(c.bucket));
  }
  // Keys with control characters are refused for every request but a delete.
  bool deletes = req.Method() == "DELETE" && !c.Has("uploadId");
  // A DELETE with uploadId aborts an upload and removes no object, so it keeps the strict rule. An
  // empty key is a bucket or service request and skips the check.
  if (!c.object.empty() &&
      !(deletes ? IsRemovableObjectName(c.object) : IsValidObjectName(c.object))) {
    return WriteError(c, ObjectNameInvalid(c.bucket, c.object));
  }
  auto st = Route(c);
  // A reader a layer kept (Share) must not reach the connection from now on.
  DetachBody(c);
  // Written only after DetachBody, so that a layer thread still reading the body is finished with
  // the connection before the answer goes out.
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
  // impl_->cfg was copied earlier, so only the options passed to Listen hold this default.
  if (cfg.http.busy_response.empty()) cfg.http.busy_response = api::BusyResponse();
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is moved, since the
  // object itself stays put on the heap.
  APIServer* raw = s.get();
  s->http_ = NY_TRY(http::Server::Listen(
      cfg.address, [raw](http::Request& r, http::ResponseWriter& w) { raw->Handle(r, w); },
      cfg.http));
  return s;
}

// After Stop, members go in reverse order of declaration: http_ before impl_, which Handle uses.
APIServer::~APIServer() { Stop(); }

const std::string& APIServer::Address() const { return http_->Address(); }
uint16_t APIServer::Port() const { return http_->Port(); }
void APIServer::Start() { http_->Start(); }
Status APIServer::Serve() { return http_->Serve(); }
void APIServer::Stop() {
  // http_ is still null when Listen fails inside New and the half-built server is destroyed.
  if (http_) http_->Stop();
}

}  // namespace nyrda::s3
