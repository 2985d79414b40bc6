// Request bodies and object answers of the REST API.
//
// RawBody is the HTTP body of a request as the checks see it; it stops
// reaching the connection once the call detaches it (DetachBody), so that a
// reader a layer kept (PutReader::Share) can never touch a finished request.
// CheckedBody is the body handed to the layer: the signature and checksum
// checks of auth::WrapBody. The framework computes no ETag of its own: what
// a PUT answers is the layer's, as HEAD, GET and listings show it.
// ObjectWriter sends the head of a GET answer with its first byte.
//
// Thread safety: a RawBody may be read from a layer's thread while the
// connection thread detaches it; DetachBody waits for a read in progress.
// The other types belong to one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/encoding/encoding.h"
#include "platform/errs/errs.h"
#include "platform/http/server.h"
#include "platform/io/io.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/object_layer.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3::api {

struct Call;

// Reads of a body whose request has ended.
extern const ErrorClass kRequestEnded;  // "s3: the request has ended"

// The HTTP body of the request, as the raw stream the checks wrap. The
// request may end while a layer still holds the reader (see Share); reads
// then fail instead of touching the finished connection.
class RawBody : public io::Reader {
 public:
  struct Live {
    sync::Mutex mu;
    http::Request* req NY_GUARDED_BY(mu);
  };
  explicit RawBody(std::shared_ptr<Live> live) : live_(std::move(live)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    sync::MutexLock lock(live_->mu);
    if (!live_->req) return std::unexpected(kRequestEnded.New());
    return live_->req->Body().Read(buf);
  }

 private:
  std::shared_ptr<Live> live_;
};

// The checked body handed to the layer.
class CheckedBody : public PutReader, public std::enable_shared_from_this<CheckedBody> {
 public:
  CheckedBody(std::unique_ptr<auth::BodyReader> body, const auth::Verified& v)
      : body_(std::move(body)), md5_hex_(encoding::HexEncode(v.content_md5)) {}
  Result<size_t> Read(io::ByteSpan buf) override { return body_->Read(buf); }
  std::string SHA256HexString() const override { return body_->DeclaredSHA256(); }
  std::string MD5HexString() const override { return md5_hex_; }
  int64_t Size() const override { return body_->Size(); }
  void Cancel(const Error& err) override { body_->Cancel(err); }
  std::shared_ptr<PutReader> Share() override { return shared_from_this(); }

 private:
  std::unique_ptr<auth::BodyReader> body_;
  std::string md5_hex_;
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

// The checked request body (opened once per call; a second call opens a new
// checking reader over the same raw body).
Result<std::shared_ptr<CheckedBody>> OpenBody(Call& c);
// Reads a small XML (or policy) body, at most 2 MiB, through the checks.
Result<std::string> ReadXMLBody(Call& c);

// Ends the request body's link to the connection before the answer is
// written. A layer may still be reading a shared body on a thread of its own
// (a part released by an abort while its upload task reads it); the answer
// must not go out on the connection while that read uses it (with TLS both
// would drive one SSL object), so this waits for a read in progress to end.
// Later reads of the shared body fail.
void DetachBody(Call& c);

}  // namespace nyrda::s3::api
