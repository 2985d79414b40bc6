#include "pkg/s3gw/key_locks.h"

#include <algorithm>

namespace nyrda::s3gw {

KeyLocks::Held& KeyLocks::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    // Keys held so far must go back first; overwriting the list would leave them locked for good.
    Release();
    locks_ = o.locks_;
    keys_ = std::move(o.keys_);
    o.keys_.clear();
  }
  return *this;
}

void KeyLocks::Held::Release() {
  // Released in the reverse order of taking.
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it)
    locks_->ReleaseOne(it->first, it->second);
  keys_.clear();
}

KeyLocks::Entry& KeyLocks::Ref(const Key& key) {
  auto& slot = entries_[key];
  if (!slot) slot = std::make_unique<Entry>();
  slot->refs++;
  return *slot;
}

void KeyLocks::Unref(const Key& key, Entry& e) {
  // The erase destroys e, so callers must not touch it afterwards.
  if (--e.refs == 0) entries_.erase(key);
}

std::expected<void, KeyLocks::Failure> KeyLocks::Acquire(sync::UniqueLock& lock, const Key& key,
                                                         Mode mode, Clock::time_point deadline) {
  Entry& e = Ref(key);
  if (mode == Shared) {
    if (e.writer || e.waiting_writers > 0) {
      Unref(key, e);
      return std::unexpected(Written);
    }
    e.readers++;
    return {};
  }
  e.waiting_writers++;
  const bool free = e.cv.WaitUntil(lock, deadline, [&e] { return !e.writer && e.readers == 0; });
  e.waiting_writers--;
  if (!free) {
    Unref(key, e);
    return std::unexpected(Busy);
  }
  e.writer = true;
  return {};
}

void KeyLocks::ReleaseOne(const Key& key, Mode mode) {
  sync::MutexLock g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = *it->second;
  if (mode == Shared) {
    e.readers--;
  } else {
    e.writer = false;
  }
  // Only writers wait.
  if (e.waiting_writers > 0) e.cv.NotifyAll();
  Unref(key, e);
}

std::expected<KeyLocks::Held, KeyLocks::Failure> KeyLocks::Lock(std::vector<Request> requests) {
  const Clock::time_point deadline = Clock::now() + writerWait_;
  std::vector<std::pair<Key, Mode>> wanted;
  wanted.reserve(requests.size());
  for (auto& r : requests) wanted.push_back({{std::move(r.bucket), std::move(r.object)}, r.mode});
  std::sort(wanted.begin(), wanted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // One entry per key, in the strongest mode asked for.
  std::vector<std::pair<Key, Mode>> keys;
  for (auto& w : wanted) {
    if (!keys.empty() && keys.back().first == w.first) {
      keys.back().second = std::max(keys.back().second, w.second);
    } else {
      keys.push_back(std::move(w));
    }
  }

  Held held;
  held.locks_ = this;
  sync::UniqueLock lock(mu_);
  for (auto& [key, mode] : keys) {
    if (auto got = Acquire(lock, key, mode, deadline); !got) {
      lock.unlock();
      return std::unexpected(got.error());  // held releases what was taken
    }
    held.keys_.push_back({key, mode});
  }
  return held;
}

bool KeyLocks::InUse(const std::string& bucket, const std::string& object) const {
  sync::MutexLock g(mu_);
  return entries_.count({bucket, object}) > 0;
}

int KeyLocks::Users(const std::string& bucket, const std::string& object) const {
  sync::MutexLock g(mu_);
  auto it = entries_.find({bucket, object});
  return it == entries_.end() ? 0 : it->second->refs;
}

}  // namespace nyrda::s3gw
