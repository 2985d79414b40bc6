// Ends a request's Context when its client is gone.
//
// A CloseWatch serves one Server. While a request's handler runs, its
// Context is cancelled when the client's connection is seen closed, when a
// write to the client fails, or when the server stops. The socket is only
// watched once the request's body has been read to its end and nothing of a
// next request is buffered, and the watch never reads: it asks the kernel
// whether the peer hung up (EPOLLRDHUP, EPOLLHUP, EPOLLERR), so the bytes of
// a pipelined request stay where they are. On a plain connection a hang-up
// behind bytes still unread (a pipelined request, then the close) does not
// count: those bytes are the next request's. On TLS any hang-up counts, since
// a closing client's last bytes are its close_notify.
//
// A request whose handler has returned is never cancelled afterwards (End),
// so work a request started and that outlives it with its Context (a layer's
// upload task) is not ended by the client's later close.
//
// Threads: one of its own (epoll), started by New and joined by the
// destructor. Every method may be called from any thread. Cancel functions
// run on the watch's thread (or the caller's for Fire and CancelAll), never
// under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "platform/errs/errs.h"
#include "platform/http/server.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::http {

class CloseWatch {
 public:
  static Result<std::unique_ptr<CloseWatch>> New(const ThreadStarter& start);
  ~CloseWatch();
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // A request's handler starts on the connection fd; cancel ends its
  // Context. Gives the request's id (never 0). After CancelAll, cancel runs
  // at once.
  uint64_t Begin(int fd, bool tls, std::function<void()> cancel) NY_EXCLUDES(mu_);
  // The request's body is read to its end and nothing of a next request is
  // buffered: the socket is watched from now on. Does nothing for a request
  // that has ended or is watched already.
  void Arm(uint64_t id) NY_EXCLUDES(mu_);
  // Cancels the request now (a write to its client failed).
  void Fire(uint64_t id) NY_EXCLUDES(mu_);
  // The handler returned: the request is forgotten without being cancelled.
  // Once End returns, its cancel function is not running and never runs.
  void End(uint64_t id) NY_EXCLUDES(mu_);
  // The server stops: every running request is cancelled, and every later one
  // as it begins.
  void CancelAll() NY_EXCLUDES(mu_);

 private:
  struct Entry {
    int fd = -1;
    bool tls = false;
    bool armed = false;
    bool done = false;  // cancelled (or decided not to be) by the watch
    int running = 0;    // calls of cancel in progress outside the lock
    std::function<void()> cancel;
  };
  CloseWatch() = default;
  void Loop() NY_EXCLUDES(mu_);
  // Takes the entry's cancel function for one call outside the lock (empty
  // when it was called already); Done(id) after that call.
  std::function<void()> Take(Entry& e) NY_REQUIRES(mu_);
  void Done(uint64_t id) NY_EXCLUDES(mu_);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  sync::Mutex mu_;
  sync::CondVar idle_cv_;  // a cancel function returned
  std::map<uint64_t, Entry> entries_ NY_GUARDED_BY(mu_);
  uint64_t next_id_ NY_GUARDED_BY(mu_) = 1;
  bool cancel_all_ NY_GUARDED_BY(mu_) = false;
  bool stopping_ NY_GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace nyrda::http
