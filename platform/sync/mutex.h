// Locks that clang's thread-safety analysis understands.
//
//   sync::Mutex mu_;
//   int count_ NY_GUARDED_BY(mu_);
//   { sync::MutexLock lock(mu_); count_++; }
//
// Mutex is std::mutex with the capability attributes; SharedMutex is
// std::shared_mutex likewise, taken with WriterLock or ReaderLock. MutexLock
// holds a Mutex for its scope (std::lock_guard). UniqueLock holds it too but
// can be released and taken again, and is what a wait takes: on a CondVar
// (platform/sync/cond_var.h, a std::condition_variable) or on a
// std::condition_variable_any:
//
//   sync::UniqueLock lock(mu_);
//   cv_.Wait(lock, [&]() NY_REQUIRES(mu_) { return ready_; });
//
// The analysis cannot see that a wait releases and retakes the lock; it holds
// again when the wait returns, which is what the analysis assumes. A wait
// predicate that reads guarded members is a lambda of its own to the
// analysis, so it says NY_REQUIRES(mu_) as above.
//
// Thread safety: these are locks; every method may be called from any thread.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "platform/sync/thread_annotations.h"

namespace nyrda::sync {

class NY_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() NY_ACQUIRE() { mu_.lock(); }
  void Unlock() NY_RELEASE() { mu_.unlock(); }
  bool TryLock() NY_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it taken.
  void AssertHeld() const NY_ASSERT_CAPABILITY(this) {}

  // The standard names, so that std::scoped_lock and friends work too.
  void lock() NY_ACQUIRE() { mu_.lock(); }
  void unlock() NY_RELEASE() { mu_.unlock(); }
  bool try_lock() NY_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

class NY_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() NY_ACQUIRE() { mu_.lock(); }
  void Unlock() NY_RELEASE() { mu_.unlock(); }
  void LockShared() NY_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() NY_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const NY_ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction.
class NY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NY_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() NY_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex, may release it and take it again; releases it at the end
// if held. A CondVar waits with it; its lock()/unlock() are what
// std::condition_variable_any calls, so that works too.
class NY_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) NY_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() NY_RELEASE() = default;  // std::unique_lock releases a held lock
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() NY_ACQUIRE() { lock_.lock(); }
  void Unlock() NY_RELEASE() { lock_.unlock(); }
  void lock() NY_ACQUIRE() { lock_.lock(); }
  void unlock() NY_RELEASE() { lock_.unlock(); }
  bool OwnsLock() const { return lock_.owns_lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class NY_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) NY_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() NY_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class NY_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) NY_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() NY_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace nyrda::sync
