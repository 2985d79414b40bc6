/*
 * Serves the requests of one connection one after another: wait for input, parse the head, settle
 * the body's framing, run the handler, finish the answer, then go round again or close. Run drives
 * this. ReadHead and ReadBody both draw on buffer_, so bytes read past the end of one request
 * remain for the next. ReadHead resets the body state, FrameBody sets it from the headers, and
 * ReadBody counts it down or feeds the chunk decoder.
 */
#include "platform/http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include <fmt/format.h>

namespace nyrda::http {

std::string HTTPDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }
namespace {

// The comma-separated elements of a header value, trimmed, empty ones left out.
std::vector<std::string_view> ListElements(std::string_view v) {
  // The elements are views into v, so the header text must outlive them. " gzip, ,chunked" gives
  // "gzip" and "chunked".
  std::vector<std::string_view> out;
  while (!v.empty()) {
    auto comma = v.find(',');
    auto e = v.substr(0, comma);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Status Connection::Fill() {
  constexpr size_t kReadSize = 64 * 1024;
  auto space = buffer_.prepare(kReadSize);
  beast::error_code ec;
  size_t n = stream_.ReadSome(static_cast<char*>(space.data()), space.size(), ec);
  buffer_.commit(n);
  if (n > 0) return Ok();
  if (ec == beast::error::timeout) return std::unexpected(Timeout());
  if (!ec || ec == boost::asio::error::eof)
    return std::unexpected(kHTTPError.Wrap(io::UnexpectedEof()));
  return std::unexpected(kHTTPError.New(ec.message()));
}

bool Connection::SetIdle(bool idle) {
  // Without shared idle state nothing can evict the connection. Once evicted is set it stays set
  // and idle cannot become true again, so MakeRoom does not pick the same connection twice.
  if (!idle_) return true;
  sync::MutexLock g(idle_->mu);
  idle_->idle = idle && !idle_->evicted;
  if (idle) idle_->since = Clock::now();
  return !idle_->evicted;
}

bool Connection::ReadHead(Clock::time_point deadline) {
  // Each message needs a fresh parser, but buffer_ is kept: it may already hold the start of a
  // pipelined request.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(
      std::min<size_t>(opts_.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  // The body is read here, not by the parser: it only ever sees the head.
  parser_->eager(false);
  // No limit on bodies (an empty optional is mishandled by this Beast version).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_mode_ = BodyMode::kNone;
  body_left_ = 0;
  chunked_.reset();
  body_done_ = false;
  continue_sent_ = false;
  body_error_.reset();

  stream_.SetDeadline(deadline);
  // Runs on every return, so that the head's deadline does not cut short the body reads and the
  // answer that follow.
  struct ClearDeadline {
    ConnStream& s;
    ~ClearDeadline() { s.SetDeadline(std::nullopt); }
  } clear{stream_};
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (parser_->is_header_done()) return true;
      if (ec == bhttp::error::header_limit) {
        SimpleError(431, "431 Request Header Fields Too Large");
        return false;
      }
      if (ec && ec != bhttp::error::need_more) {
        SimpleError(400, "400 Bad Request");
        return false;
      }
      // The parser gets another turn as long as it consumes something; only when it stalls or the
      // buffer is empty does Fill fetch more.
      if (used > 0) continue;
    }
    auto st = Fill();
    if (st) continue;
    // A client that closes between requests has sent nothing and gets no answer; one that closes
    // inside a head gets 400.
    bool nothing_yet = !parser_->got_some() && buffer_.size() == 0;
    if (st.error().Is(Timeout())) {
      SimpleError(408, "408 Request Timeout");
    } else if (!nothing_yet && st.error().Is(io::UnexpectedEof())) {
      SimpleError(400, "400 Bad Request");
    }
    return false;
  }
}

// Request smuggling guards (RFC 9112, 6.1 and 6.3): a request whose final
// transfer coding is not chunked has no length that a proxy and this server
// would agree on, nor has one with both Transfer-Encoding and Content-Length;
// both are refused and the connection closed. A coding other than chunked
// before it cannot be decoded here (501).
bool Connection::FrameBody() {
  std::vector<std::string_view> codings;
  bool has_te = false;
  for (const auto& [k, v] : req_.headers_) {
    if (!EqualFold(k, "transfer-encoding")) continue;
    has_te = true;
    for (auto e : ListElements(v)) codings.push_back(e);
  }
  if (has_te) {
    // With "gzip, chunked" the last coding is chunked but two are listed, so the answer is 501;
    // "chunked, gzip" gives 400. Repeated headers are judged as one list, in order.
    if (codings.empty() || !EqualFold(codings.back(), "chunked") ||
        req_.HeaderValue("content-length")) {
      SimpleError(400, "400 Bad Request");
      return false;
    }
    if (codings.size() > 1) {
      SimpleError(501, "501 Not Implemented");
      return false;
    }
    body_mode_ = BodyMode::kChunked;
    chunked_.emplace(opts_.max_chunk_extension_bytes, opts_.max_trailer_bytes);
    return true;
  }
  if (auto cl = parser_->content_length(); cl && *cl > 0) {
    body_mode_ = BodyMode::kLength;
    body_left_ = *cl;
  } else if (cl) {
    // A length of 0 leaves body_left_ at 0, so BodyDone is true at once, yet Run still reports a
    // content length of 0.
    body_mode_ = BodyMode::kLength;
  }
  return true;
}

Result<size_t> Connection::ReadBody(io::ByteSpan out) {
  if (BodyDone()) {
    body_done_ = true;
    WatchForClose();
    return std::unexpected(io::Eof());
  }
  if (body_error_) return std::unexpected(*body_error_);
  if (out.empty()) return 0;
  if (req_.expect_continue_ && !continue_sent_ && !resp_.head_sent_) {
    NY_RETURN_IF_ERROR(SendContinue());
  }
  for (;;) {
    if (buffer_.size() == 0) {
      if (body_mode_ == BodyMode::kLength) {
        // Straight into the caller's buffer: no copy for large bodies.
        size_t want = static_cast<size_t>(std::min<uint64_t>(body_left_, out.size()));
        beast::error_code ec;
        size_t n = stream_.ReadSome(reinterpret_cast<char*>(out.data()), want, ec);
        if (n > 0) {
          body_left_ -= n;
          if (body_left_ == 0) WatchForClose();
          return n;
        }
        if (ec == beast::error::timeout)
          body_error_ = Timeout();
        else if (!ec || ec == boost::asio::error::eof)
          body_error_ = kHTTPError.Wrap(io::UnexpectedEof());
        else
          body_error_ = kHTTPError.New("reading request body: " + ec.message());
        return std::unexpected(*body_error_);
      }
      if (auto st = Fill(); !st) {
        body_error_ = st.error();
        return std::unexpected(*body_error_);
      }
    }
    auto data = buffer_.data();
    std::string_view in(static_cast<const char*>(data.data()), data.size());
    if (body_mode_ == BodyMode::kLength) {
      // With body_left_ at 10, 300 bytes buffered and room for 4096, 10 are copied and 290 stay in
      // buffer_ for the next head.
      size_t n = static_cast<size_t>(std::min<uint64_t>({body_left_, in.size(), out.size()}));
      std::memcpy(out.data(), in.data(), n);
      buffer_.consume(n);
      body_left_ -= n;
      if (body_left_ == 0) WatchForClose();
      return n;
    }
    size_t used = 0;
    // The decoder reports the wire bytes it took in used and the body bytes it wrote in r. r can
    // be 0 before the end of the body, and then the loop goes round again.
    auto r = chunked_->Decode(in, &used, out);
    buffer_.consume(used);
    if (!r) {
      body_error_ = r.error();
      return std::unexpected(*body_error_);
    }
    if (*r > 0) return *r;
    if (chunked_->Done()) {
      body_done_ = true;
      WatchForClose();
      return std::unexpected(io::Eof());
    }
  }
}

void Connection::Run(const Handler& handler, const std::atomic<bool>& stopping,
                     Clock::time_point first_deadline) {
  bool first = true;
  while (!stopping.load() && !broken_) {
    if (buffer_.size() == 0) {
      if (first) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(first_deadline - Clock::now());
        if (left.count() <= 0 || !stream_.WaitIdle(left)) return;
      } else {
        if (!SetIdle(true)) return;
        bool ready = stream_.WaitIdle(opts_.idle_timeout);
        // SetIdle(false) is evaluated first, even after a time-out, so the connection does not
        // stay marked idle. It returns false if the server evicted the connection during the wait.
        if (!SetIdle(false) || !ready) return;
      }
    }
    auto deadline = first ? first_deadline : Clock::now() + opts_.header_timeout;
    first = false;
    if (!ReadHead(deadline)) return;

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
    // FrameBody reads req_.headers_, so the copy above must be complete. content_length_ is taken
    // right after it, before any body byte is counted off.
    if (!FrameBody()) return;
    if (body_mode_ == BodyMode::kLength) req_.content_length_ = body_left_;
    req_.chunked_ = body_mode_ == BodyMode::kChunked;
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

    auto [ctx, cancel] = context::WithCancel(Context::Background());
    req_.ctx_ = ctx;
    if (watch_) watch_id_.store(watch_->Begin(stream_.Fd(), tls_, std::move(cancel)));
    // Needs watch_id_, stored just above. A request without a body is watched from here on;
    // otherwise ReadBody arms the watch when the body ends.
    WatchForClose();
    struct EndWatch {
      Connection* c;
      ~EndWatch() {
        // Before the answer's last byte goes out: a client that read the
        // whole answer and closed never ends a request that has returned.
        if (uint64_t id = c->watch_id_.exchange(0); id && c->watch_) c->watch_->End(id);
      }
    };
    try {
      // Destroyed when the try block is left, so on an exception the watch ends before the catch
      // block writes its 500.
      EndWatch end{this};
      handler(req_, resp_);
    } catch (const std::exception&) {
      if (!resp_.head_sent_) {
        resp_.headers_.clear();
        WriteResponse(resp_, 500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
      } else {
        resp_.Abort();
      }
      resp_.close_after_ = true;
    }
    (void)resp_.Finish();
    if (resp_.aborted_) {
      aborted_ = true;
      return;
    }
    bool interrupted;
    {
      // An Interrupter may still be held elsewhere. With fd at -1 a late call does nothing, where
      // it would otherwise shut the read side under the next request. If one has already fired,
      // the read side is gone and the connection cannot go on.
      sync::MutexLock g(req_.interrupt_->mu);
      req_.interrupt_->fd = -1;
      interrupted = req_.interrupt_->fired;
    }
    if (interrupted) return;
    if (!BodyDone() && !body_error_) linger_ = true;
    // An unread body is not skipped: its bytes would be parsed as the next request head, so the
    // connection ends instead.
    if (resp_.failed_ || resp_.close_after_ || !BodyDone() || body_error_) return;
  }
}

}  // namespace nyrda::http
