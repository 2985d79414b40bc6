// A small HTTP/1.1 server: one thread per connection, streaming bodies.
//
// A Server listens on one TCP address (optionally with TLS) and runs a thread
// for every accepted connection, up to a cap (and a share of it per client
// address); at the cap the longest-idle keep-alive connection makes room, and
// without one a newcomer gets a 503 and is closed. Each request on a
// connection is handed to the Handler with its head already parsed; the body is read through
// Request::Body(), a streaming reader (Content-Length and chunked transfer coding both handled),
// and the answer is written through a ResponseWriter that sends the head on
// the first write (or at the end) and streams the body after it.
//
// Time-outs: a connection waiting for the next request head longer than
// idle_timeout is closed; a head that takes longer than header_timeout to
// arrive is refused; any single read or write that makes no progress for
// io_timeout fails (slow or stalled clients). Heads larger than
// max_header_bytes are refused with 431.
//
// A connection is closed after the response when the request asked for it,
// when the request body was not read to the end, when the response could not
// be completed, or when the server is stopping.
//
// Thread safety: Server's methods may be called from any thread. A Request
// and its ResponseWriter belong to the connection thread that runs the
// handler; Request::Body() may be read from another thread while the handler
// waits for it, but not from two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/sync/mutex.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace nyrda::http {

// Errors of this layer.
extern const ErrorClass kHTTPError;  // "http"
// A read or write made no progress in time (the stream is then unusable).
const Error& Timeout();  // "http: i/o timeout"
// A request body whose chunked framing is broken, or whose chunk extension or
// trailer section is over its cap (the client's fault; the connection is not
// reused).
extern const ErrorClass kMalformedBody;  // "http: malformed body"

using Header = std::pair<std::string, std::string>;

// Case-insensitive ASCII comparison of header names.
bool EqualFold(std::string_view a, std::string_view b);

// Starts fn on a thread of its own. When the system cannot give one (too
// many threads, no memory for a stack) the answer is an error, never an
// exception or an abort.
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()>)>;
Result<std::jthread> StartThread(std::function<void()> fn);

struct ServerOptions {
  // The connection cap. When it is reached, the idle keep-alive connection
  // that has waited longest is closed to make room; when none is idle, the
  // new connection gets 503 and is closed.
  size_t max_connections = 1000;
  // The share of the cap one client address may hold (0: no share of its
  // own). Beyond it, that client's own oldest idle connection makes room, or
  // the new connection gets 503.
  size_t max_connections_per_client = 250;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  size_t max_header_bytes = 64 * 1024;
  // Caps of a chunked request body's framing: each chunk extension (which is
  // ignored) and the whole trailer section (whose fields are dropped). Beyond
  // them the body read fails with kMalformedBody.
  size_t max_chunk_extension_bytes = 4 * 1024;
  size_t max_trailer_bytes = 8 * 1024;
  // When set, every connection is TLS with this context (the server takes a
  // reference with SSL_CTX_up_ref and frees it when it is destroyed).
  SSL_CTX* tls = nullptr;
  // How the server starts its threads (StartThread when empty); tests inject
  // failures here.
  ThreadStarter start_thread;
  // The whole answer (head and body) sent, on plain connections, to a
  // connection that cannot be served now: no slot is free or its thread
  // cannot be started. Empty: a plain 503 with Retry-After: 1.
  std::string busy_response;
};

class Connection;
class CloseWatch;

// One parsed request. The head fields are set before the handler runs.
class Request {
 public:
  const std::string& Method() const { return method_; }
  // The request target as received ("/bucket/key?x=1").
  const std::string& Target() const { return target_; }
  // The path part of the target, still percent-encoded. A router that strips
  // a prefix changes it (SetPath).
  const std::string& Path() const { return path_; }
  void SetPath(std::string p) { path_ = std::move(p); }
  // The query part of the target, without '?', still percent-encoded.
  const std::string& RawQuery() const { return raw_query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  // Headers in the order received, names as sent.
  const std::vector<Header>& Headers() const { return headers_; }
  // The first value of a header (case-insensitive name), if present.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // Host header (or empty).
  std::string Host() const { return HeaderValue("host").value_or(""); }
  // "ip:port" of the peer.
  const std::string& RemoteAddr() const { return remote_addr_; }
  bool IsTLS() const { return tls_; }

  // The Content-Length the client declared, if any (absent for chunked).
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  bool Chunked() const { return chunked_; }
  // True when the client sent "Expect: 100-continue".
  bool ExpectsContinue() const { return expect_continue_; }

  // The body as a stream. Reading it sends "100 Continue" first when the
  // client waits for it. Ends with io::Eof() once the whole body was read; a
  // connection failure or time-out is an error (never a clean Eof).
  io::Reader& Body();
  // True once the body was read to its end (always true without a body).
  bool BodyDone() const;
  // The request's Context. It ends when the client's connection is seen
  // closed while the handler runs (a hang-up once the body has been read, a
  // failed write of the answer) or when the server stops; it is not ended
  // when the handler returns.
  const Context& Ctx() const { return ctx_; }
  // A function, callable from any thread at any time, that ends a blocked
  // body read of this request by shutting the connection's read side (the
  // answer can still be written; the connection closes after it). It does
  // nothing once the handler of this request has returned.
  std::function<void()> Interrupter() const;

 private:
  friend class Connection;
  std::string method_, target_, path_, raw_query_, remote_addr_;
  int version_ = 11;
  bool tls_ = false;
  std::vector<Header> headers_;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  bool expect_continue_ = false;
  Connection* conn_ = nullptr;
  Context ctx_ = Context::Background();
  struct InterruptState;
  std::shared_ptr<InterruptState> interrupt_;
};

// Writes the answer to one request.
class ResponseWriter {
 public:
  // Headers of the response; may be changed until the head is sent.
  // SetHeader replaces every header of that name; AddHeader appends.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // Removes every header set so far (before the head is sent).
  void ClearHeaders() { headers_.clear(); }
  std::optional<std::string> GetHeader(std::string_view name) const;

  // Sends the head with the given status. Without a Content-Length header the
  // body goes out with chunked transfer coding (HTTP/1.1) or until the
  // connection closes (HTTP/1.0). A second call does nothing.
  Status WriteHeader(int status);
  // Writes body bytes; sends the head (status 200 unless WriteHeader said
  // otherwise) first. For HEAD requests the bytes are dropped.
  Result<size_t> Write(io::ConstByteSpan data);
  Status WriteString(std::string_view s) {
    auto r = Write(io::AsBytes(s));
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
  // Pushes what was written so far to the client (a chunk of a chunked body is
  // sent at once anyway; this is for the head alone).
  Status Flush();
  // Sends "100 Continue" if the client waits for it and the body has not been
  // read yet; otherwise does nothing.
  Status Continue();

  bool HeaderSent() const { return head_sent_; }
  int StatusCode() const { return status_; }
  // Makes the connection close after this response.
  void CloseAfter() { close_after_ = true; }
  // Ends the answer as a failed transfer: nothing more is sent and the
  // connection is reset, so that a client never takes a cut body for a whole
  // one. The writer does this itself when the body comes out shorter or
  // longer than its Content-Length (the last byte of a body with a length
  // is held back until the handler returns, so an overlong body never
  // reaches the client complete).
  void Abort() {
    aborted_ = true;
    failed_ = true;
  }
  bool Aborted() const { return aborted_; }

  // The writer as an io::Writer (for io::Copy).
  io::Writer& AsWriter();

 private:
  friend class Connection;
  class Adapter : public io::Writer {
   public:
    explicit Adapter(ResponseWriter* w) : w_(w) {}
    Result<size_t> Write(io::ConstByteSpan b) override { return w_->Write(b); }

   private:
    ResponseWriter* w_;
  };
  Status Finish();  // ends the body (final chunk) or sends the head alone

  Connection* conn_ = nullptr;
  std::vector<Header> headers_;
  int status_ = 200;
  bool head_sent_ = false;
  bool head_request_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool close_after_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  std::string held_;  // the body's last byte, sent by Finish
  std::optional<uint64_t> declared_length_;
  uint64_t written_ = 0;
  Adapter adapter_{this};
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Writes a whole plain answer: status, Content-Type, Content-Length, body.
void WriteResponse(ResponseWriter& w, int status, std::string_view content_type,
                   std::string_view body);

// The standard reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

// Path routing in the manner of a standard library mux: a pattern ending in
// "/" matches every path under it, any other pattern matches exactly; the
// longest match wins. A path that equals a subtree pattern without its
// trailing slash is redirected (301) to it. Nothing matched gives 404
// "404 page not found\n".
class Router {
 public:
  Router();
  void Handle(std::string pattern, Handler h);
  void operator()(Request& r, ResponseWriter& w) const;
  Handler AsHandler() const;  // a handler that shares this router's routes

 private:
  struct Routes;
  std::shared_ptr<Routes> routes_;
  friend struct Routes;
};

// A handler that removes prefix from the request path before calling h (404
// when the path does not start with it).
Handler StripPrefix(std::string prefix, Handler h);

class Server {
 public:
  // Listens on "host:port" ("127.0.0.1:0" picks a free port; an empty host
  // means every interface). The server does not accept until Start/Serve.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler,
                                                ServerOptions opts = {});
  ~Server();  // stops and joins everything

  // The address actually bound ("127.0.0.1:43127").
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

  // Starts the accept loop on a thread of the server's own. When that thread
  // cannot be started the server does not serve and StartError() says why.
  void Start();
  std::optional<Error> StartError() const;
  // Runs the accept loop on the calling thread until Stop (ok) or a failure.
  Status Serve();
  // Stops accepting, shuts down every connection's socket and joins every
  // connection thread (waiting for handlers that are still running).
  void Stop();

  size_t ActiveConnections() const;
  // Connections waiting between requests (keep-alive), the first to be
  // closed when the cap is reached.
  size_t IdleConnections() const;

 private:
  Server() = default;
  struct ConnSlot;
  void RunConnection(ConnSlot* slot);
  // True when a connection of client may be accepted, after closing an idle
  // one if that makes room.
  bool MakeRoom(const std::string& client) NY_REQUIRES(mu_);
  Result<std::jthread> Spawn(std::function<void()> fn) const;
  // Answers busy_response (plain connections only) and closes fd.
  void RefuseBusy(int fd) const;

  Handler handler_;
  ServerOptions opts_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends poll in the accept loop
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<CloseWatch> watch_;
  std::jthread accept_thread_;
  std::optional<Error> start_error_ NY_GUARDED_BY(stop_mu_);
  mutable sync::Mutex mu_;
  std::list<std::unique_ptr<ConnSlot>> conns_ NY_GUARDED_BY(mu_);
  mutable sync::Mutex stop_mu_;
  bool stopped_ NY_GUARDED_BY(stop_mu_) = false;
};

}  // namespace nyrda::http
