#include "platform/s3/body.h"

#include "platform/s3/api_errors.h"
#include "platform/s3/call.h"

namespace nyrda::s3::api {

constinit const ErrorClass kRequestEnded("s3: the request has ended");

void DetachBody(Call& c) {
  if (!c.live) return;
  sync::MutexLock lock(c.live->mu);
  c.live->req = nullptr;
}

// The checked request body.
Result<std::shared_ptr<CheckedBody>> OpenBody(Call& c) {
  if (!c.live) {
    c.live = std::make_shared<RawBody::Live>();
    sync::MutexLock lock(c.live->mu);  // not shared yet; taken for the analysis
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

}  // namespace nyrda::s3::api
