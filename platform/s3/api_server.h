// The S3 REST API over an ObjectLayer.
//
// APIServer serves path-style S3 requests ("/bucket/key") on an HTTP(S)
// address: it authenticates every request (AWS Signature V4, header or
// presigned) with the configured credentials, checks bucket names and object
// keys before the layer sees them, parses the request (ranges, conditional
// headers, metadata, XML bodies capped at 2 MiB) and answers with S3's XML
// documents and error documents. Request bodies stream into the layer through
// a checking reader; object data streams out of GetObject through a writer
// that sends the head with the first byte.
//
// Every layer call runs on the request's connection thread (CopyObject and
// CompleteMultipartUpload on a worker of the request) with the request's
// Context, which ends when the client's connection is seen closed or the
// server stops. Beyond max_requests_in_flight, and when a thread cannot be
// started, the answer is 503 SlowDown.
//
// Thread safety: Stop may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/http/server.h"
#include "platform/s3/names.h"
#include "platform/s3/object_layer.h"
#include "platform/s3/range.h"

namespace nyrda::s3 {

struct APIConfig {
  std::string address = "127.0.0.1:0";
  Credentials credentials;
  std::string region = "us-east-1";
  // Domains for virtual-host-style addressing: a request to
  // "<bucket>.<domain>" names the bucket in its Host header. Empty: path
  // style only.
  std::vector<std::string> domains;
  http::ServerOptions http;  // time-outs, connection cap, TLS, thread starts
  // Requests handled at once. One more is answered 503 SlowDown at once (S3
  // clients back off and retry), so that load ends in answers to retry, not
  // in a process out of threads: a gateway request may start some 50 threads
  // of its own (a segment upload runs one per piece), and 256 of them stay
  // far below the system's thread limits. 0: no limit. The main entry takes
  // it from NYRDA_S3_MAX_REQUESTS when set.
  size_t max_requests_in_flight = 256;
  // How long CopyObject and CompleteMultipartUpload may run before the
  // server sends 200 and keeps the connection alive with whitespace.
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(10)};
};

class APIServer {
 public:
  // Listens (without serving yet). An empty access key or secret key is
  // refused.
  static Result<std::unique_ptr<APIServer>> New(APIConfig cfg, std::shared_ptr<ObjectLayer> layer);
  ~APIServer();

  const std::string& Address() const;
  uint16_t Port() const;
  // Serves on a thread of its own.
  void Start();
  // Serves on the calling thread until Stop.
  Status Serve();
  void Stop();

  // The request handler itself (for tests and embedding).
  void Handle(http::Request& req, http::ResponseWriter& w);

  struct Impl;

 private:
  APIServer() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace nyrda::s3
