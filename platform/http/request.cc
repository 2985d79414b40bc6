/*
 * Gives handlers the request's headers and body, and a callback that stops a body read blocked in
 * another thread.
 */
#include <sys/socket.h>

#include "platform/http/connection.h"
#include "platform/http/server.h"

namespace nyrda::http {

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
  // The callback shares ownership of the state, so it may outlive the request; fired limits it to
  // one shutdown.
  return [st] {
    if (!st) return;
    sync::MutexLock g(st->mu);
    if (st->fd >= 0 && !st->fired) {
      st->fired = true;
      ::shutdown(st->fd, SHUT_RD);
    }
  };
}

}  // namespace nyrda::http
