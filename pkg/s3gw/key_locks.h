// Per-object locks of the gateway process: one writer or many readers per
// (bucket, object) key.
//
//   auto held = locks.Lock({{bucket, src, KeyLocks::Shared},
//                           {bucket, dst, KeyLocks::Exclusive}});
//   if (!held) ...  // the shared key is being written by a streaming upload
//
// A writer (Exclusive or Streaming) waits until no reader and no other
// writer holds the key; a reader waits while a writer holds the key or
// waits for it (writers go first, so a stream of readers cannot starve
// them). A Streaming writer is one that holds its key for a long time (a
// multipart upload waiting for its parts, whose object is already gone):
// a reader that finds it in the key does not wait but fails at once, and so
// does the Lock call that asked for it (nothing is held then).
//
// Lock takes several keys in one fixed order (ascending bucket, then
// object), so two calls that name the same keys in opposite roles cannot
// deadlock. A key named twice in one call is taken once, in the stronger
// mode. The locks coordinate this process only.
//
// Thread safety: every method may be called from any thread. Held is
// movable and releases its keys when destroyed, from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nyrda::s3gw {

class KeyLocks {
 public:
  enum Mode { Shared = 0, Exclusive = 1, Streaming = 2 };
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

  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;
  // Every Held must have been released before.
  ~KeyLocks() = default;

  // Blocks until every key is held in its mode; nullopt when a Shared key is
  // held by a Streaming writer (see above).
  std::optional<Held> Lock(std::vector<Request> requests);

  // For tests: whether anything holds or waits for the key, and how many
  // holders and waiters it has.
  bool InUse(const std::string& bucket, const std::string& object) const;
  int Users(const std::string& bucket, const std::string& object) const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::condition_variable cv;
    int readers = 0;
    bool writer = false;
    bool streaming = false;
    int waiting_writers = 0;
    int refs = 0;  // holders and waiters
  };

  Entry& Ref(const Key& key);
  void Unref(const Key& key, Entry& e);
  // Takes one key; false (nothing taken) for a reader that meets a Streaming writer.
  bool Acquire(std::unique_lock<std::mutex>& lock, const Key& key, Mode mode);
  void ReleaseOne(const Key& key, Mode mode);

  mutable std::mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
};

}  // namespace nyrda::s3gw
