// The byte stream of one accepted connection, plain or TLS, with time-outs.
//
// The socket is non-blocking and every wait is a poll bounded by the I/O
// time-out and by an optional deadline (for the request head and the TLS
// handshake). A ConnStream owns the SSL object (not the fd). BeastStream is
// the view of it that Beast's synchronous parser reads through.
//
// Thread safety: one thread at a time.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <openssl/ssl.h>

namespace nyrda::http {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

class ConnStream {
 public:
  ConnStream(int fd, SSL* ssl, std::chrono::milliseconds io_timeout)
      : fd_(fd), ssl_(ssl), io_timeout_(io_timeout) {}
  ~ConnStream();
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Waits until the fd is ready for events; false with ec set on time-out/error.
  bool Wait(short events, std::chrono::milliseconds limit, beast::error_code& ec);
  // Waits for the first byte of a new request (or buffered TLS data).
  bool WaitIdle(std::chrono::milliseconds limit);
  size_t ReadSome(char* buf, size_t n, beast::error_code& ec);
  size_t WriteSome(const char* buf, size_t n, beast::error_code& ec);
  bool WriteAll(std::string_view data, beast::error_code& ec);
  // TLS server handshake within the current deadline.
  bool Handshake();

  int Fd() const { return fd_; }
  void ShutdownTLS();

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

}  // namespace nyrda::http
