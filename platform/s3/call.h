// One request as the handlers of the REST API see it, and the answers they
// write: XML documents, error documents and long operations kept alive.
//
// A Call lives on the connection thread for the duration of one request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/http/server.h"
#include "platform/s3/api_errors.h"
#include "platform/s3/api_server.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/body.h"
#include "platform/s3/object_layer.h"
#include "platform/s3/query.h"

namespace nyrda::s3 {

struct APIServer::Impl {
  APIConfig cfg;
  std::shared_ptr<ObjectLayer> layer;
  std::atomic<uint64_t> next_id{1};
  std::atomic<size_t> in_flight{0};
};

namespace api {

constexpr size_t kMaxXMLBody = 2 << 20;
constexpr int kMaxKeys = 1000;
constexpr int kMaxParts = 10000;
constexpr int64_t kMaxObjectSize = int64_t{5} << 40;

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
  // The request's: ends when the client is gone or the server stops.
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

void WriteXML(Call& c, int status, const std::string& body);
// The whole HTTP answer (503 SlowDown with its error document, closing the
// connection) for a connection the HTTP server cannot serve now.
std::string BusyResponse();
// The Error document of an error.
std::string ErrorDocument(const Call& c, const S3Error& e);
// Answers with the error (or, after the head went out, cuts the connection).
void WriteError(Call& c, const Error& err);

// The object's metadata from the request headers: user metadata
// (x-amz-meta-<name> as "<name>"), Content-Type and the standard object
// headers (Cache-Control, ...) under their lower-case names. The
// "aws-chunked" coding of an upload's Content-Encoding is left out (an entry
// that held only it is dropped).
Metadata MetadataFromHeaders(const Call& c);

// Runs a long operation; when it outlasts the interval, the answer starts as
// 200 and whitespace keeps the connection alive until the result (or the
// Error document) follows.
void RunLong(Call& c, std::function<Result<std::string>()> op);

}  // namespace api
}  // namespace nyrda::s3
