/*
 * Offers reads, writes and the server side of a TLS handshake over one socket, through OpenSSL
 * when ssl_ is set and directly otherwise. Each tries its call first, goes to Wait only when told
 * it would block, and then tries again. That needs a non-blocking socket, since a blocking one
 * would sit in the call itself. The I/O timeout and deadline_ meet only in Wait, so a call that
 * succeeds at once is not held against the deadline.
 */
#include "platform/http/conn_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>

namespace nyrda::http {

ConnStream::~ConnStream() {
  if (ssl_) SSL_free(ssl_);
}

bool ConnStream::Wait(short events, std::chrono::milliseconds limit, beast::error_code& ec) {
  auto timeout = limit;
  if (deadline_) {
    // The nearer limit wins: with a limit of 30000 ms and 1200 ms to the deadline, the wait is
    // 1200 ms. The cast drops fractions, so under 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left < timeout) timeout = left;
  }
  // A negative timeout must not reach poll, which would take it as no limit.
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

bool ConnStream::WaitIdle(std::chrono::milliseconds limit) {
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could miss
  // them.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  beast::error_code ec;
  // The error is dropped: false covers both a timeout and a failed poll, and true may also mean a
  // hang-up.
  return Wait(POLLIN, limit, ec);
}

size_t ConnStream::ReadSome(char* buf, size_t n, beast::error_code& ec) {
  ec = {};
  // Otherwise recv would return 0 for an empty buffer, which reads as end of stream below.
  if (n == 0) return 0;
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      // SSL_get_error consults the thread's error queue, where a leftover from another connection
      // would distort the answer.
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, buf, n, &got);
      if (rc == 1) return got;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, io_timeout_, ec)) return 0;
        continue;
      }
      // A TLS read may have to send protocol data first, so the direction to wait for comes from
      // OpenSSL.
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, io_timeout_, ec)) return 0;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        ec = boost::asio::error::eof;
        return 0;
      }
      // A connection cut without close_notify lands here too, so a truncated stream is not
      // reported as a normal end.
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

size_t ConnStream::WriteSome(const char* buf, size_t n, beast::error_code& ec) {
  ec = {};
  if (n == 0) return 0;
  for (;;) {
    if (ssl_) {
      size_t put = 0;
      ERR_clear_error();
      // OpenSSL wants a retried write to repeat the same arguments, and this loop leaves buf and n
      // unchanged.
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
    // With this flag a vanished peer gives an error instead of a SIGPIPE.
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

bool ConnStream::WriteAll(std::string_view data, beast::error_code& ec) {
  while (!data.empty()) {
    // A short write is normal: if 6 of 10 bytes go out, the next round sends 4. On failure the
    // caller doesn't learn how many were sent.
    size_t n = WriteSome(data.data(), data.size(), ec);
    if (ec) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool ConnStream::Handshake() {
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
      // The caller gets only false, whether the handshake failed or timed out.
      return false;
    }
  }
}

void ConnStream::ShutdownTLS() {
  // Called once with its result ignored, so the peer's own close_notify is not waited for.
  if (ssl_) SSL_shutdown(ssl_);
}

}  // namespace nyrda::http
