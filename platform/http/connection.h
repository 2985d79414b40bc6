// One accepted connection: the state that Request and ResponseWriter share,
// and the loop that reads request heads, runs the handler and finishes each
// answer until the connection should close.
//
// Thread safety: the connection thread owns it; the request body may be read
// from another thread while the handler waits for it (see server.h).
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/chunked_decoder.h"
#include "platform/http/close_watch.h"
#include "platform/http/conn_stream.h"
#include "platform/http/server.h"
#include "platform/sync/mutex.h"

namespace nyrda::http {

namespace bhttp = boost::beast::http;

struct Request::InterruptState {
  sync::Mutex mu;
  // Set before the request reaches its handler (no Interrupter exists yet),
  // cleared under mu.
  int fd = -1;
  bool fired NY_GUARDED_BY(mu) = false;
};

// What the server knows of a connection between requests, so that it can
// close an idle keep-alive connection to make room when the cap is reached.
struct IdleState {
  sync::Mutex mu;
  bool idle NY_GUARDED_BY(mu) = false;     // answered, waiting for the next request head
  bool evicted NY_GUARDED_BY(mu) = false;  // closed by the server to make room
  Clock::time_point since NY_GUARDED_BY(mu);
};

class Connection {
 public:
  Connection(int fd, SSL* ssl, const ServerOptions& opts, std::string remote,
             IdleState* idle = nullptr, CloseWatch* watch = nullptr)
      : stream_(fd, ssl, opts.io_timeout),
        opts_(opts),
        remote_(std::move(remote)),
        tls_(ssl),
        idle_(idle),
        watch_(watch) {}

  ConnStream& Stream() { return stream_; }

  Status WriteRaw(std::string_view data) {
    if (broken_) return std::unexpected(kHTTPError.New("connection is broken"));
    beast::error_code ec;
    if (!stream_.WriteAll(data, ec)) {
      broken_ = true;
      // The client is gone (or stalled past the time-out): its request ends.
      if (uint64_t id = watch_id_.load(); id && watch_) watch_->Fire(id);
      if (ec == beast::error::timeout) return std::unexpected(Timeout());
      return std::unexpected(kHTTPError.New(ec.message()));
    }
    return Ok();
  }

  Status SendContinue() {
    if (BodyDone()) return Ok();
    return SendContinueAnyway();
  }
  // Before the answer to a request whose body is empty (or already read):
  // a client that asked for 100 Continue gets it first, as some clients
  // (boto3 on every PUT) misread the answers that follow on the connection
  // when a final answer comes instead.
  Status SendContinueAnyway() {
    if (continue_sent_ || !req_.expect_continue_ || resp_.head_sent_) return Ok();
    continue_sent_ = true;
    return WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }

  bool BodyDone() const {
    switch (body_mode_) {
      case BodyMode::kNone:
        return true;
      case BodyMode::kLength:
        return body_done_ || body_left_ == 0;
      case BodyMode::kChunked:
        return body_done_ || chunked_->Done();
    }
    return true;
  }

  // Reads the request body (Content-Length or chunked); never throws. A
  // failure is remembered: the connection cannot carry another request, but
  // the answer may still go out.
  Result<size_t> ReadBody(io::ByteSpan out);

  // Serves requests until the connection should close. The first request
  // head must be complete by first_deadline (which a TLS handshake before it
  // counted against too).
  void Run(const Handler& handler, const std::atomic<bool>& stopping,
           Clock::time_point first_deadline);

  class BodyReader : public io::Reader {
   public:
    explicit BodyReader(Connection* c) : c_(c) {}
    Result<size_t> Read(io::ByteSpan buf) override { return c_->ReadBody(buf); }

   private:
    Connection* c_;
  };

  BodyReader body_reader_{this};
  Request req_;
  // The client may still be sending a body we did not read: close gently.
  bool linger_ = false;
  ResponseWriter resp_;
  bool broken_ = false;
  // The answer was aborted: the connection is to be reset, not closed.
  bool aborted_ = false;

 private:
  void SimpleError(int status, std::string_view text) {
    std::string msg = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, StatusText(status), text.size(), text);
    (void)WriteRaw(msg);
  }

  ConnStream stream_;
  const ServerOptions& opts_;
  std::string remote_;
  bool tls_;
  IdleState* idle_;
  CloseWatch* watch_;
  // The running request's id in the watch (0 between requests); read by the
  // thread that reads the body, which may be a layer's.
  std::atomic<uint64_t> watch_id_{0};
  // Hands the socket to the watch once the body is read and nothing of a
  // next request is buffered (a hang-up can then only mean the client left).
  void WatchForClose() {
    uint64_t id = watch_id_.load();
    if (id && watch_ && BodyDone() && buffer_.size() == 0) watch_->Arm(id);
  }
  // Reads more of the stream into buffer_ (within the I/O time-out).
  Status Fill();
  // Reads and parses one request head from buffer_ and the stream; false
  // when the connection is to close (an error answer was sent, if due).
  bool ReadHead(Clock::time_point deadline);
  // Marks the connection idle (between requests) or busy; false once the
  // server evicted it.
  bool SetIdle(bool idle);
  // Checks the framing headers of the parsed head and sets the body mode;
  // false after answering a request that cannot be framed safely.
  bool FrameBody();

  enum class BodyMode { kNone, kLength, kChunked };

  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  BodyMode body_mode_ = BodyMode::kNone;
  uint64_t body_left_ = 0;  // kLength: bytes still to come
  std::optional<ChunkedDecoder> chunked_;
  bool body_done_ = false;
  bool continue_sent_ = false;
  std::optional<Error> body_error_;
};

// The Date header's value for now.
std::string HTTPDate();
// False for the statuses that never carry a body (1xx, 204, 304).
bool BodyAllowed(int status);

}  // namespace nyrda::http
