/*
 * Accepts TCP connections and serves each on a thread of its own, within a total and a per-client
 * limit. Listen binds the socket, Start runs Serve on the accept thread, and Serve makes a
 * ConnSlot for each client it admits and hands it to RunConnection. Slots live in conns_ under
 * mu_; a finishing thread sets done, and Serve later joins it and frees the slot. When a limit is
 * reached, MakeRoom evicts an idle keep-alive connection or the new client is refused. Locks are
 * taken in the order stop_mu_, mu_, then a slot's idle.mu.
 */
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/http/close_watch.h"
#include "platform/http/connection.h"

namespace nyrda::http {

namespace {

// IPv6 addresses are bracketed, as in "[::1]:8080", and the last colon is the one before the port;
// ClientOf relies on this.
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
    // got may exceed what is left of the allowance, and a plain subtraction would wrap the
    // unsigned counter.
    left -= std::min(left, static_cast<size_t>(got));
  }
}

// The peer's address without its port: connections are counted per client.
std::string ClientOf(const sockaddr_storage& ss) {
  std::string text = AddrText(ss);
  auto colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

}  // namespace

struct Server::ConnSlot {
  int fd = -1;
  std::string remote;
  std::string client;  // the peer's address without its port
  std::atomic<bool> done{false};
  IdleState idle;
  // Declared last so that it is destroyed, and thereby joined, first: the thread uses the other
  // members until it ends.
  std::jthread thread;
};

namespace {

// The last colon separates the port, so "[::1]:80" gives "::1" and "80". "localhost:" gives port
// "0", for which the system picks a free one.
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
  int rc =
      ::getaddrinfo(hp.first.empty() ? nullptr : hp.first.c_str(), hp.second.c_str(), &hints, &res);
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
  // The server holds a reference of its own, dropped in the destructor, so the caller may release
  // theirs.
  if (s->opts_.tls) SSL_CTX_up_ref(s->opts_.tls);
  s->listen_fd_ = fd;
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The socket itself is asked, because with port 0 the number is known only after bind.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s->address_ = AddrText(ss);
  s->port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // On failure s is destroyed on return, which closes both descriptors and drops the TLS
  // reference; Stop allows for watch_ being null.
  s->watch_ = NY_TRY(CloseWatch::New(s->opts_.start_thread));
  return s;
}

Server::~Server() {
  // Joins the threads first, as they use the descriptors and the TLS context released below.
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (opts_.tls) SSL_CTX_free(opts_.tls);
}

Result<std::jthread> StartThread(std::function<void()> fn) {
  // std::jthread reports failure by throwing; here it becomes an error value, so that Serve can
  // refuse one client and go on.
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(kHTTPError.Newf("cannot start a thread: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(kHTTPError.New("cannot start a thread: out of memory"));
  }
}

Result<std::jthread> Server::Spawn(std::function<void()> fn) const {
  if (opts_.start_thread) return opts_.start_thread(std::move(fn));
  return StartThread(std::move(fn));
}

void Server::RefuseBusy(int fd) const {
  // A TLS client has not had its handshake yet, so plain text would be of no use to it and the
  // socket is just closed. The send does not wait, as the accept loop calls this with mu_ held.
  if (!opts_.tls) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
        "Content-Length: 0\r\n\r\n";
    std::string_view answer = opts_.busy_response.empty() ? kBusy : opts_.busy_response;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

void Server::Start() {
  sync::MutexLock g(stop_mu_);
  if (stopped_ || accept_thread_.joinable()) return;
  auto t = Spawn([this] { (void)Serve(); });
  if (!t) {
    start_error_ = t.error();
    return;
  }
  accept_thread_ = std::move(*t);
}

std::optional<Error> Server::StartError() const {
  sync::MutexLock g(stop_mu_);
  return start_error_;
}

size_t Server::ActiveConnections() const {
  sync::MutexLock g(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->done.load() ? 0 : 1;
  return n;
}

size_t Server::IdleConnections() const {
  sync::MutexLock g(mu_);
  size_t n = 0;
  for (const auto& c : conns_) {
    if (c->done.load()) continue;
    sync::MutexLock ig(c->idle.mu);
    n += c->idle.idle ? 1 : 0;
  }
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
    // The inner block ends conn's life before the descriptor is closed, while the SSL object still
    // refers to fd.
    Connection conn(fd, ssl, opts_, remote, &slot->idle, watch_.get());
    // The TLS handshake and the first request head share one time-out, so a
    // client cannot hold a slot for twice that time.
    auto deadline = Clock::now() + opts_.header_timeout;
    bool ok = true;
    if (opts_.tls) {
      if (!ssl) {
        ok = false;
      } else {
        conn.Stream().SetDeadline(deadline);
        ok = conn.Stream().Handshake();
        conn.Stream().SetDeadline(std::nullopt);
      }
    }
    if (ok) {
      conn.Run(handler_, stopping_, deadline);
      if (conn.aborted_) {
        // A reset, so that the client sees a failed transfer.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      } else {
        // The TLS close message has to be written before Linger shuts the write side.
        if (!conn.broken_) conn.Stream().ShutdownTLS();
        if (conn.linger_ && !conn.broken_) Linger(fd);
      }
    }
  }  // frees the SSL
  {
    // Closing and clearing fd are one step under mu_, because MakeRoom and Stop call shutdown on
    // slot->fd under the same lock. Otherwise they could hit a newer connection that was given the
    // same number.
    sync::MutexLock g(mu_);
    ::close(fd);
    slot->fd = -1;
  }
  slot->done.store(true);
}

bool Server::MakeRoom(const std::string& client) {
  // Slots that still count: running and not evicted.
  size_t active = 0, mine = 0;
  for (const auto& c : conns_) {
    if (c->done.load()) continue;
    sync::MutexLock g(c->idle.mu);
    // Already on its way out, so its place counts as free even while its thread still runs.
    if (c->idle.evicted) continue;
    active++;
    if (c->client == client) mine++;
  }
  // Closes the idle keep-alive connection that has waited longest (of this
  // client only, when only its share is used up); false when none is idle.
  auto evict = [&](bool this_client_only) NY_REQUIRES(mu_) {
    ConnSlot* oldest = nullptr;
    Clock::time_point since;
    for (const auto& c : conns_) {
      if (c->done.load() || c->fd < 0 || (this_client_only && c->client != client)) continue;
      sync::MutexLock g(c->idle.mu);
      if (!c->idle.idle || c->idle.evicted) continue;
      if (!oldest || c->idle.since < since) {
        oldest = c.get();
        since = c->idle.since;
      }
    }
    if (!oldest) return false;
    {
      sync::MutexLock g(oldest->idle.mu);
      // Set before the shutdown wakes the waiting thread, whose SetIdle(false) then returns false
      // and ends Run.
      oldest->idle.evicted = true;
      oldest->idle.idle = false;
    }
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  };
  size_t per_client = opts_.max_connections_per_client;
  // With limits of 100 in all and 10 per client, a client holding 10 of 100 active connections
  // loses its own longest-idle one; active falls to 99 and the second check evicts nobody else. A
  // per-client limit of 0 turns this check off.
  if (per_client > 0 && mine >= per_client) {
    if (!evict(true)) return false;
    active--;
  }
  if (active >= opts_.max_connections && !evict(false)) return false;
  return true;
}

Status Server::Serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_.load()) {
    // Join finished connection threads.
    std::list<std::unique_ptr<ConnSlot>> finished;
    {
      sync::MutexLock g(mu_);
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
    // The one-second limit lets finished threads be joined even when no client arrives; wake_fd_
    // ends the wait at once on Stop.
    int n = ::poll(fds, 2, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kHTTPError.Newf("accept: {}", std::strerror(errno)));
    }
    if (stopping_.load()) break;
    if (n == 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int cfd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
          errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection keeps the listening socket readable, so without a pause the loop
        // would spin until a descriptor is free.
        if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
        continue;
      }
      return std::unexpected(kHTTPError.Newf("accept: {}", std::strerror(errno)));
    }
    // Finish may send the last body byte in a write of its own, which Nagle's algorithm could
    // delay until the client acknowledges earlier data.
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sync::MutexLock g(mu_);
    std::string client = ClientOf(ss);
    // Stop sets stopping_ under mu_, which is held from here until the slot is complete, so no
    // slot is added after that.
    if (stopping_.load() || !MakeRoom(client)) {
      RefuseBusy(cfd);
      continue;
    }
    auto slot = std::make_unique<ConnSlot>();
    slot->fd = cfd;
    ConnSlot* raw = slot.get();
    raw->remote = AddrText(ss);
    raw->client = std::move(client);
    conns_.push_back(std::move(slot));
    auto thread = Spawn([this, raw] { RunConnection(raw); });
    if (!thread) {
      // No thread to serve it: the client is told to come back, and the
      // server goes on with the connections it has.
      conns_.pop_back();
      RefuseBusy(cfd);
      continue;
    }
    raw->thread = std::move(*thread);
  }
  return Ok();
}

void Server::Stop() {
  // Held to the end, so a second caller returns only when the threads are joined. A handler must
  // not call this: it would wait for its own thread.
  sync::MutexLock sg(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    sync::MutexLock g(mu_);
    stopping_.store(true);
  }
  // Requests still running end their work: their Contexts end first.
  if (watch_) watch_->CancelAll();
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<ConnSlot>> all;
  {
    sync::MutexLock g(mu_);
    for (auto& c : conns_) {
      // Wakes threads blocked in poll on the socket; each closes its own descriptor in
      // RunConnection.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // The slots are moved out because the joins must happen without mu_: each thread needs it to
    // close its descriptor.
    all.swap(conns_);
  }
  all.clear();  // joins every connection thread
}

}  // namespace nyrda::http
