// Per-object locks of the gateway process: one writer or many readers per
// (bucket, object) key, and no wait without a bound.
//
//   KeyLocks locks(std::chrono::seconds(15));
//   auto held = locks.Lock({{bucket, src, KeyLocks::Shared},
//                           {bucket, dst, KeyLocks::Exclusive}});
//   if (!held && held.error() == KeyLocks::Written) ...  // src is being written
//   if (!held && held.error() == KeyLocks::Busy) ...     // dst stayed held too long
//
// A reader (Shared) never waits: a key that a writer holds, or waits for,
// is being written (its old object is being deleted or soon will be), and
// the reader's Lock fails at once with Written. A writer (Exclusive or
// Streaming) waits until no reader and no other writer holds the key, but
// at most the wait given to the constructor; then its Lock fails with Busy.
// Readers that come while a writer waits are turned away, so the writer
// waits only for the reads that had begun before it. A Streaming writer is
// one that holds its key for a long time (a multipart upload waiting for its
// parts); it behaves as any writer, the mode names the use.
//
// Lock takes several keys in one fixed order (ascending bucket, then
// object); on a failure nothing stays held. A key named twice in one call is
// taken once, in the stronger mode. The locks coordinate this process only.
//
// Thread safety: every method may be called from any thread. Held is
// movable and releases its keys when destroyed, from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3gw {

class KeyLocks {
 public:
  using Clock = std::chrono::steady_clock;
  enum Mode { Shared = 0, Exclusive = 1, Streaming = 2 };
  enum Failure {
    Written,  // a Shared key is held or awaited by a writer
    Busy,     // a writer's wait passed its bound
  };
  struct Request {
    std::string bucket;
    std::string object;
    Mode mode = Shared;
  };

  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : locks_(o.locks_), keys_(std::move(o.keys_)) { o.keys_.clear(); }
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }
    // Releases every key now (also done by the destructor).
    void Release();

   private:
    friend class KeyLocks;
    KeyLocks* locks_ = nullptr;
    std::vector<std::pair<std::pair<std::string, std::string>, Mode>> keys_;
  };

  // writerWait bounds how long a writer waits for a key.
  explicit KeyLocks(Clock::duration writerWait) : writerWait_(writerWait) {}
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;
  // Every Held must have been released before.
  ~KeyLocks() = default;

  // Every key held in its mode, or the first failure (nothing held then).
  std::expected<Held, Failure> Lock(std::vector<Request> requests) NY_EXCLUDES(mu_);

  // For tests: whether anything holds or waits for the key, and how many
  // holders and waiters it has.
  bool InUse(const std::string& bucket, const std::string& object) const NY_EXCLUDES(mu_);
  int Users(const std::string& bucket, const std::string& object) const NY_EXCLUDES(mu_);

 private:
  using Key = std::pair<std::string, std::string>;
  // Read and written under mu_ (the analysis cannot name the enclosing
  // object's lock from a nested type).
  struct Entry {
    sync::CondVar cv;
    int readers = 0;
    bool writer = false;
    int waiting_writers = 0;
    int refs = 0;  // holders and waiters
  };

  Entry& Ref(const Key& key) NY_REQUIRES(mu_);
  void Unref(const Key& key, Entry& e) NY_REQUIRES(mu_);
  // Takes one key, or gives why not (nothing taken then).
  std::expected<void, Failure> Acquire(sync::UniqueLock& lock, const Key& key, Mode mode,
                                       Clock::time_point deadline) NY_REQUIRES(mu_);
  void ReleaseOne(const Key& key, Mode mode) NY_EXCLUDES(mu_);

  const Clock::duration writerWait_;
  mutable sync::Mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_ NY_GUARDED_BY(mu_);
};

}  // namespace nyrda::s3gw
