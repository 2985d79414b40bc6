#include "platform/http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <exception>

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

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}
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

}  // namespace nyrda::http
