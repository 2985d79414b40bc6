#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace nyrda::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constinit const ErrorClass kHTTPError("http");

const Error& Timeout() {
  static const Error* e = new Error(kHTTPError.New("i/o timeout"));
  return *e;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view StatusText(int status) {
  auto sv = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (sv.empty() || sv == "<unknown-status>") return "Unknown";
  return {sv.data(), sv.size()};
}

namespace {

// Socket I/O with time-outs: the fd is non-blocking and every wait is a poll.
class ConnStream {
 public:
  ConnStream(int fd, SSL* ssl, std::chrono::milliseconds io_timeout)
      : fd_(fd), ssl_(ssl), io_timeout_(io_timeout) {}
  ~ConnStream() {
    if (ssl_) SSL_free(ssl_);
  }

  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Waits until the fd is ready for events; false with ec set on time-out/error.
  bool Wait(short events, std::chrono::milliseconds limit, beast::error_code& ec) {
    auto timeout = limit;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left < timeout) timeout = left;
    }
    if (timeout.count() <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    pollfd p{fd_, events, 0};
    for (;;) {
      int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
      if (n == 0) {
        ec = beast::error::timeout;
        return false;
      }
      return true;  // readable, writable, hung up or failed: the next call tells
    }
  }

  // Waits for the first byte of a new request (or buffered TLS data).
  bool WaitIdle(std::chrono::milliseconds limit) {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    beast::error_code ec;
    return Wait(POLLIN, limit, ec);
  }

  size_t ReadSome(char* buf, size_t n, beast::error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    for (;;) {
      if (ssl_) {
        size_t got = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_, buf, n, &got);
        if (rc == 1) return got;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
          if (!Wait(POLLIN, io_timeout_, ec)) return 0;
          continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
          if (!Wait(POLLOUT, io_timeout_, ec)) return 0;
          continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
          ec = boost::asio::error::eof;
          return 0;
        }
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN, io_timeout_, ec)) return 0;
        continue;
      }
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  size_t WriteSome(const char* buf, size_t n, beast::error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    for (;;) {
      if (ssl_) {
        size_t put = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_, buf, n, &put);
        if (rc == 1) return put;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
          if (!Wait(POLLIN, io_timeout_, ec)) return 0;
          continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
          if (!Wait(POLLOUT, io_timeout_, ec)) return 0;
          continue;
        }
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      ssize_t put = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (put >= 0) return static_cast<size_t>(put);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLOUT, io_timeout_, ec)) return 0;
        continue;
      }
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  bool WriteAll(std::string_view data, beast::error_code& ec) {
    while (!data.empty()) {
      size_t n = WriteSome(data.data(), data.size(), ec);
      if (ec) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  // TLS server handshake within the current deadline.
  bool Handshake() {
    beast::error_code ec;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, io_timeout_, ec)) return false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, io_timeout_, ec)) return false;
      } else {
        return false;
      }
    }
  }

  int Fd() const { return fd_; }

  void ShutdownTLS() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds io_timeout_;
  std::optional<Clock::time_point> deadline_;
};

// The Beast SyncReadStream/SyncWriteStream view of a ConnStream.
struct BeastStream {
  ConnStream* s;
  template <class MB>
  size_t read_some(const MB& buffers, beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return s->ReadSome(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& buffers, beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      return s->WriteSome(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class CB>
  size_t write_some(const CB& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

std::string HTTPDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  return "unknown";
}

// Closing a socket with unread input makes the kernel answer with a reset,
// which can destroy the response before the client reads it. So the write
// side is shut first and what the client still sends is read and dropped for
// a short while (bounded in time and bytes).
void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::seconds(1);
  size_t left = 8 << 20;
  char buf[16384];
  while (left > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    left -= std::min(left, static_cast<size_t>(got));
  }
}

}  // namespace

struct Request::InterruptState {
  std::mutex mu;
  int fd = -1;
  bool fired = false;
};

// ---------------------------------------------------------------------------
// Connection: the per-connection state shared by Request and ResponseWriter.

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

void Connection::Run(const Handler& handler, const std::atomic<bool>& stopping,
                     bool first_wait_done) {
  bool first = true;
  while (!stopping.load() && !broken_) {
    if (buffer_.size() == 0 && !(first && first_wait_done)) {
      auto limit = first ? opts_.header_timeout : opts_.idle_timeout;
      if (!stream_.WaitIdle(limit)) return;
    }
    first = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(opts_.max_header_bytes, std::numeric_limits<uint32_t>::max())));
    // No limit on bodies (an empty optional is mishandled by this Beast version).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_done_ = false;
    continue_sent_ = false;
    body_error_.reset();

    beast::error_code ec;
    BeastStream bs{&stream_};
    stream_.SetDeadline(Clock::now() + opts_.header_timeout);
    bhttp::read_header(bs, buffer_, *parser_, ec);
    stream_.SetDeadline(std::nullopt);
    // A body that arrived with the head stops the parser for want of a buffer.
    if (ec == bhttp::error::need_buffer && parser_->is_header_done()) ec = {};
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
          ec == boost::asio::error::connection_reset) {
        return;
      }
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        SimpleError(431, "431 Request Header Fields Too Large");
      } else if (ec == beast::error::timeout) {
        SimpleError(408, "408 Request Timeout");
      } else {
        SimpleError(400, "400 Bad Request");
      }
      return;
    }

    auto& msg = parser_->get();
    req_ = Request{};
    req_.conn_ = this;
    req_.interrupt_ = std::make_shared<Request::InterruptState>();
    req_.interrupt_->fd = stream_.Fd();
    req_.remote_addr_ = remote_;
    req_.tls_ = tls_;
    req_.method_ = std::string(msg.method_string());
    req_.target_ = std::string(msg.target());
    req_.version_ = msg.version();
    for (const auto& f : msg) {
      req_.headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto cl = parser_->content_length()) req_.content_length_ = *cl;
    req_.chunked_ = parser_->chunked();
    if (auto e = req_.HeaderValue("expect")) {
      if (EqualFold(*e, "100-continue")) req_.expect_continue_ = true;
    }
    std::string target = req_.target_;
    // Absolute-form targets ("http://host/path") are reduced to their path.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target.empty() || target[0] != '/') {
      SimpleError(400, "400 Bad Request");
      return;
    }
    auto q = target.find('?');
    req_.path_ = target.substr(0, q);
    req_.raw_query_ = q == std::string::npos ? "" : target.substr(q + 1);

    resp_ = ResponseWriter{};
    resp_.conn_ = this;
    resp_.head_request_ = req_.method_ == "HEAD";
    if (!parser_->keep_alive()) resp_.close_after_ = true;

    try {
      handler(req_, resp_);
    } catch (const std::exception&) {
      if (!resp_.head_sent_) {
        resp_.headers_.clear();
        WriteResponse(resp_, 500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
      }
      resp_.close_after_ = true;
    }
    (void)resp_.Finish();
    bool interrupted;
    {
      std::lock_guard<std::mutex> g(req_.interrupt_->mu);
      req_.interrupt_->fd = -1;
      interrupted = req_.interrupt_->fired;
    }
    if (interrupted) return;
    if (!BodyDone() && !body_error_) linger_ = true;
    if (resp_.failed_ || resp_.close_after_ || !BodyDone() || body_error_) return;
  }
}

// ---------------------------------------------------------------------------
// Request

std::optional<std::string> Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

io::Reader& Request::Body() {
  if (conn_) return conn_->body_reader_;
  static io::ErrorReader* empty = new io::ErrorReader(io::Eof());
  return *empty;
}

bool Request::BodyDone() const { return !conn_ || conn_->BodyDone(); }

std::function<void()> Request::Interrupter() const {
  auto st = interrupt_;
  return [st] {
    if (!st) return;
    std::lock_guard<std::mutex> g(st->mu);
    if (st->fd >= 0 && !st->fired) {
      st->fired = true;
      ::shutdown(st->fd, SHUT_RD);
    }
  };
}

// ---------------------------------------------------------------------------
// ResponseWriter

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  // Header injection guard: CR and LF never reach the wire.
  auto clean = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    }
    return out;
  };
  headers_.emplace_back(clean(name), clean(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return EqualFold(h.first, name); });
}

std::optional<std::string> ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Status ResponseWriter::WriteHeader(int status) {
  if (head_sent_) return Ok();
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  head_sent_ = true;
  if (conn_ && !conn_->BodyDone()) {
    // The rest of the request body would have to be skipped; close instead.
    close_after_ = true;
  }
  bool body = BodyAllowed(status);
  int version = conn_ ? conn_->req_.Version() : 11;
  if (body) {
    if (auto cl = GetHeader("content-length")) {
      try {
        declared_length_ = std::stoull(*cl);
      } catch (...) {
        DelHeader("content-length");
      }
    }
    if (!declared_length_) {
      DelHeader("content-length");
      if (head_request_) {
        // no body follows a HEAD answer
      } else if (version >= 11) {
        chunked_ = true;
        SetHeader("Transfer-Encoding", "chunked");
      } else {
        close_delimited_ = true;
        close_after_ = true;
      }
    }
  } else {
    DelHeader("content-length");
    DelHeader("transfer-encoding");
  }
  if (!GetHeader("date")) AddHeader("Date", HTTPDate());
  if (close_after_) SetHeader("Connection", "close");
  std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                                 StatusText(status));
  for (const auto& [k, v] : headers_) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  if (!conn_) return Ok();
  auto st = conn_->WriteRaw(head);
  if (!st) failed_ = true;
  return st;
}

Result<size_t> ResponseWriter::Write(io::ConstByteSpan data) {
  if (!head_sent_) NY_RETURN_IF_ERROR(WriteHeader(status_));
  if (failed_) return std::unexpected(kHTTPError.New("response failed"));
  if (data.empty()) return 0;
  if (head_request_ || !BodyAllowed(status_)) return data.size();
  if (declared_length_ && written_ + data.size() > *declared_length_) {
    failed_ = true;
    return std::unexpected(kHTTPError.New("response body longer than its Content-Length"));
  }
  Status st;
  if (chunked_) {
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(io::AsString(data));
    chunk += "\r\n";
    st = conn_ ? conn_->WriteRaw(chunk) : Ok();
  } else {
    st = conn_ ? conn_->WriteRaw(io::AsString(data)) : Ok();
  }
  if (!st) {
    failed_ = true;
    return std::unexpected(st.error());
  }
  written_ += data.size();
  return data.size();
}

Status ResponseWriter::Flush() {
  if (!head_sent_) return WriteHeader(status_);
  return Ok();
}

Status ResponseWriter::Continue() {
  if (!conn_) return Ok();
  return conn_->SendContinue();
}

io::Writer& ResponseWriter::AsWriter() { return adapter_; }

Status ResponseWriter::Finish() {
  if (!head_sent_) {
    if (BodyAllowed(status_) && !head_request_ && !GetHeader("content-length")) {
      SetHeader("Content-Length", "0");
    }
    NY_RETURN_IF_ERROR(WriteHeader(status_));
  }
  if (failed_) return std::unexpected(kHTTPError.New("response failed"));
  if (chunked_) {
    auto st = conn_ ? conn_->WriteRaw("0\r\n\r\n") : Ok();
    if (!st) failed_ = true;
    return st;
  }
  if (declared_length_ && !head_request_ && written_ < *declared_length_) {
    failed_ = true;  // the client sees a truncated body and a closed connection
    return std::unexpected(kHTTPError.New("response body shorter than its Content-Length"));
  }
  if (close_delimited_) close_after_ = true;
  return Ok();
}

void WriteResponse(ResponseWriter& w, int status, std::string_view content_type,
                   std::string_view body) {
  if (!content_type.empty()) w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  if (!w.WriteHeader(status)) return;
  (void)w.WriteString(body);
}

// ---------------------------------------------------------------------------
// Router

struct Router::Routes {
  std::mutex mu;
  std::map<std::string, Handler> exact;
  std::map<std::string, Handler> subtree;  // patterns ending in "/"
};

Router::Router() : routes_(std::make_shared<Routes>()) {}

void Router::Handle(std::string pattern, Handler h) {
  std::lock_guard<std::mutex> g(routes_->mu);
  if (!pattern.empty() && pattern.back() == '/') {
    routes_->subtree[pattern] = std::move(h);
  } else {
    routes_->exact[pattern] = std::move(h);
  }
}

void Router::operator()(Request& r, ResponseWriter& w) const {
  Handler found;
  bool redirect = false;
  {
    std::lock_guard<std::mutex> g(routes_->mu);
    const std::string& path = r.Path();
    auto ex = routes_->exact.find(path);
    size_t best = 0;
    if (ex != routes_->exact.end()) {
      found = ex->second;
      best = path.size();
    }
    for (const auto& [p, h] : routes_->subtree) {
      if (p.size() > best && path.compare(0, p.size(), p) == 0) {
        found = h;
        best = p.size();
      }
    }
    if (ex == routes_->exact.end() && routes_->subtree.count(path + "/")) redirect = true;
  }
  if (redirect) {
    std::string loc = r.Path() + "/";
    if (!r.RawQuery().empty()) loc += "?" + r.RawQuery();
    w.SetHeader("Location", loc);
    WriteResponse(w, 301, "text/html; charset=utf-8",
                  "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
    return;
  }
  if (!found) {
    WriteResponse(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  found(r, w);
}

Handler Router::AsHandler() const {
  Router copy = *this;
  return [copy](Request& r, ResponseWriter& w) { copy(r, w); };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](Request& r, ResponseWriter& w) {
    if (r.Path().compare(0, prefix.size(), prefix) != 0) {
      WriteResponse(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    std::string orig = r.Path();
    r.SetPath(orig.substr(prefix.size()));
    h(r, w);
    r.SetPath(orig);
  };
}

// ---------------------------------------------------------------------------
// Server

struct Server::ConnSlot {
  int fd = -1;
  std::string remote;
  std::atomic<bool> done{false};
  std::jthread thread;
};

namespace {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(kHTTPError.Newf("address {}: missing port", addr));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "0";
  return std::make_pair(host, port);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler,
                                               ServerOptions opts) {
  // A peer that goes away while we write must be an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto hp = NY_TRY(SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.first.empty() ? nullptr : hp.first.c_str(), hp.second.c_str(),
                         &hints, &res);
  if (rc != 0) {
    return std::unexpected(kHTTPError.Newf("listen {}: {}", address, gai_strerror(rc)));
  }
  int fd = -1;
  std::string last_err = "no address";
  // Prefer IPv4 for an empty host so "0.0.0.0" semantics hold everywhere.
  std::vector<addrinfo*> cands;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) cands.push_back(ai);
  std::stable_sort(cands.begin(), cands.end(), [](addrinfo* a, addrinfo* b) {
    return a->ai_family == AF_INET && b->ai_family != AF_INET;
  });
  for (addrinfo* ai : cands) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    last_err = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(kHTTPError.Newf("listen {}: {}", address, last_err));

  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::move(handler);
  s->opts_ = opts;
  if (s->opts_.tls) SSL_CTX_up_ref(s->opts_.tls);
  s->listen_fd_ = fd;
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s->address_ = AddrText(ss);
  s->port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
}

Server::~Server() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (opts_.tls) SSL_CTX_free(opts_.tls);
}

void Server::Start() {
  accept_thread_ = std::jthread([this] { (void)Serve(); });
}

size_t Server::ActiveConnections() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->done.load() ? 0 : 1;
  return n;
}

void Server::RunConnection(ConnSlot* slot) {
  int fd = slot->fd;
  std::string remote = slot->remote;
  SSL* ssl = nullptr;
  if (opts_.tls) {
    ssl = SSL_new(opts_.tls);
    if (ssl) SSL_set_fd(ssl, fd);
  }
  {
    Connection conn(fd, ssl, opts_, remote);
    bool ok = true;
    if (opts_.tls) {
      if (!ssl) {
        ok = false;
      } else {
        conn.Stream().SetDeadline(Clock::now() + opts_.header_timeout);
        ok = conn.Stream().Handshake();
        conn.Stream().SetDeadline(std::nullopt);
      }
    }
    if (ok) {
      conn.Run(handler_, stopping_, false);
      if (!conn.broken_) conn.Stream().ShutdownTLS();
      if (conn.linger_ && !conn.broken_) Linger(fd);
    }
  }  // frees the SSL
  {
    std::lock_guard<std::mutex> g(mu_);
    ::close(fd);
    slot->fd = -1;
  }
  slot->done.store(true);
}

Status Server::Serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_.load()) {
    // Join finished connection threads.
    std::list<std::unique_ptr<ConnSlot>> finished;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done.load()) {
          finished.push_back(std::move(*it));
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    finished.clear();  // joins

    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kHTTPError.Newf("accept: {}", std::strerror(errno)));
    }
    if (stopping_.load()) break;
    if (n == 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int cfd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
          errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
        continue;
      }
      return std::unexpected(kHTTPError.Newf("accept: {}", std::strerror(errno)));
    }
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(mu_);
    size_t active = 0;
    for (const auto& c : conns_) active += c->done.load() ? 0 : 1;
    if (stopping_.load() || active >= opts_.max_connections) {
      if (!opts_.tls) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
            "Content-Length: 0\r\n\r\n";
        (void)::send(cfd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(cfd);
      continue;
    }
    auto slot = std::make_unique<ConnSlot>();
    slot->fd = cfd;
    ConnSlot* raw = slot.get();
    raw->remote = AddrText(ss);
    conns_.push_back(std::move(slot));
    raw->thread = std::jthread([this, raw] { RunConnection(raw); });
  }
  return Ok();
}

void Server::Stop() {
  std::lock_guard<std::mutex> sg(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_.store(true);
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<ConnSlot>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    all.swap(conns_);
  }
  all.clear();  // joins every connection thread
}

}  // namespace nyrda::http
