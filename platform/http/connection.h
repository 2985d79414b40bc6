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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/conn_stream.h"
#include "platform/http/server.h"

namespace nyrda::http {

namespace bhttp = boost::beast::http;

struct Request::InterruptState {
  std::mutex mu;
  int fd = -1;
  bool fired = false;
};

class Connection {
 public:
  Connection(int fd, SSL* ssl, const ServerOptions& opts, std::string remote)
      : stream_(fd, ssl, opts.io_timeout), opts_(opts), remote_(std::move(remote)), tls_(ssl) {}

  ConnStream& Stream() { return stream_; }

  Status WriteRaw(std::string_view data) {
    if (broken_) return std::unexpected(kHTTPError.New("connection is broken"));
    beast::error_code ec;
    if (!stream_.WriteAll(data, ec)) {
      broken_ = true;
      if (ec == beast::error::timeout) return std::unexpected(Timeout());
      return std::unexpected(kHTTPError.New(ec.message()));
    }
    return Ok();
  }

  Status SendContinue() {
    if (continue_sent_ || !req_.expect_continue_ || BodyDone() || resp_.head_sent_) return Ok();
    continue_sent_ = true;
    return WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }

  bool BodyDone() const { return body_done_ || !parser_ || parser_->is_done(); }

  Result<size_t> ReadBody(io::ByteSpan out) {
    if (BodyDone()) {
      body_done_ = true;
      return std::unexpected(io::Eof());
    }
    if (body_error_) return std::unexpected(*body_error_);
    if (out.empty()) return 0;
    if (req_.expect_continue_ && !continue_sent_ && !resp_.head_sent_) {
      NY_RETURN_IF_ERROR(SendContinue());
    }
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    beast::error_code ec;
    BeastStream bs{&stream_};
    bhttp::read_some(bs, buffer_, *parser_, ec);
    size_t n = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec && ec != bhttp::error::need_buffer) {
      // The connection cannot carry another request; the answer may still go out.
      if (ec == beast::error::timeout) {
        body_error_ = Timeout();
      } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                 ec == boost::asio::error::eof) {
        body_error_ = kHTTPError.Wrap(io::UnexpectedEof());
      } else {
        body_error_ = kHTTPError.New("reading request body: " + ec.message());
      }
      if (n > 0) return n;
      return std::unexpected(*body_error_);
    }
    if (n == 0 && parser_->is_done()) {
      body_done_ = true;
      return std::unexpected(io::Eof());
    }
    return n;
  }

  // Serves requests until the connection should close.
  void Run(const Handler& handler, const std::atomic<bool>& stopping, bool first_wait_done);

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
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool body_done_ = false;
  bool continue_sent_ = false;
  std::optional<Error> body_error_;
};

// The Date header's value for now.
std::string HTTPDate();
// False for the statuses that never carry a body (1xx, 204, 304).
bool BodyAllowed(int status);

}  // namespace nyrda::http
