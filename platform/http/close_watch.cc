/*
 * Turns a hang-up on a client's socket into one call of that request's cancel function. Begin adds
 * an entry, Arm hands its fd to epoll, and Loop, Fire or CancelAll may cancel it until End removes
 * it. Each cancellation has three steps: Take claims the function under mu_, the caller runs it
 * unlocked, and Done reports its return. End waits for that report before it forgets the entry.
 */
#include "platform/http/close_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nyrda::http {

Result<std::unique_ptr<CloseWatch>> CloseWatch::New(const ThreadStarter& start) {
  std::unique_ptr<CloseWatch> w(new CloseWatch());
  w->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  w->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->epoll_fd_ < 0 || w->wake_fd_ < 0) {
    // Returning destroys w, and its destructor closes whichever descriptor was opened.
    return std::unexpected(kHTTPError.Newf("close watch: {}", std::strerror(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the wake-up
  if (::epoll_ctl(w->epoll_fd_, EPOLL_CTL_ADD, w->wake_fd_, &ev) != 0) {
    return std::unexpected(kHTTPError.Newf("close watch: {}", std::strerror(errno)));
  }
  // The object stays at this heap address when the unique_ptr moves, and the destructor joins the
  // thread before the members go.
  CloseWatch* raw = w.get();
  auto loop = [raw] { raw->Loop(); };
  auto t = start ? start(loop) : StartThread(loop);
  if (!t) return std::unexpected(t.error());
  w->thread_ = std::move(*t);
  return w;
}

CloseWatch::~CloseWatch() {
  {
    sync::MutexLock g(mu_);
    // Set before the wake-up is written, so the woken loop sees it.
    stopping_ = true;
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  // The thread must be gone before the descriptors it waits on are closed.
  if (thread_.joinable()) thread_.join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::function<void()> CloseWatch::Take(Entry& e) {
  if (e.done) return {};
  e.done = true;
  e.running++;
  return e.cancel;
}

void CloseWatch::Done(uint64_t id) {
  sync::MutexLock g(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.running--;
  // Ends of different requests share this condition variable, so all are woken and each checks its
  // own count.
  idle_cv_.NotifyAll();
}

uint64_t CloseWatch::Begin(int fd, bool tls, std::function<void()> cancel) {
  sync::UniqueLock l(mu_);
  uint64_t id = next_id_++;
  Entry& e = entries_[id];
  e.fd = fd;
  e.tls = tls;
  e.cancel = std::move(cancel);
  if (cancel_all_) {
    // cancel runs before the caller has the id, so it can't depend on it. The entry stays for End.
    auto fn = Take(e);
    l.unlock();
    fn();
    Done(id);
  }
  return id;
}

void CloseWatch::Arm(uint64_t id) {
  sync::MutexLock g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.armed || it->second.done) return;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR always count
  ev.data.u64 = id;
  // Adding an fd that has already hung up still reports it, so a client that left before this call
  // is noticed. If adding fails, Fire and CancelAll can still cancel the request.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, it->second.fd, &ev) == 0) it->second.armed = true;
}

void CloseWatch::Fire(uint64_t id) {
  std::function<void()> fn;
  {
    sync::MutexLock g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    fn = Take(it->second);
  }
  // An empty function means Take did not raise the count, so Done must not lower it.
  if (!fn) return;
  fn();
  Done(id);
}

void CloseWatch::End(uint64_t id) {
  sync::UniqueLock l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The wait releases the lock; the iterator survives changes to other entries because std::map
  // nodes don't move. A cancel function must not call End for its own request, as it would wait
  // for itself.
  idle_cv_.Wait(l, [&]() NY_REQUIRES(mu_) { return it->second.running == 0; });
  // Taken out of the set before the connection may close or reuse the fd.
  if (it->second.armed) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void CloseWatch::CancelAll() {
  std::vector<std::pair<uint64_t, std::function<void()>>> calls;
  {
    sync::MutexLock g(mu_);
    // Set under the same lock as the walk, so a concurrent Begin is either in the map already or
    // sees the flag.
    cancel_all_ = true;
    for (auto& [id, e] : entries_) {
      if (auto fn = Take(e)) calls.emplace_back(id, std::move(fn));
    }
  }
  for (auto& [id, fn] : calls) {
    fn();
    Done(id);
  }
}

void CloseWatch::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with a valid epoll fd; the requests then run uncancelled
    }
    std::vector<std::pair<uint64_t, std::function<void()>>> calls;
    {
      sync::MutexLock g(mu_);
      if (stopping_) return;
      for (int i = 0; i < n; i++) {
        uint64_t id = events[i].data.u64;
        if (id == 0) continue;
        // End may have erased the entry after epoll_wait returned. Ids are not reused, so a stale
        // event can't hit a newer request on the same fd.
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.done) continue;
        Entry& e = it->second;
        bool hung_up = events[i].events & (EPOLLHUP | EPOLLERR);
        if (!hung_up && !e.tls) {
          // The peer shut its side down. Bytes before that shutdown belong to
          // a pipelined request, which is served after this one.
          int pending = 0;
          // (The watch is one-shot: it does not fire again for this request.)
          if (::ioctl(e.fd, FIONREAD, &pending) == 0 && pending > 0) continue;
        }
        if (auto fn = Take(e)) calls.emplace_back(id, std::move(fn));
      }
    }
    for (auto& [id, fn] : calls) {
      fn();
      Done(id);
    }
  }
}

}  // namespace nyrda::http
