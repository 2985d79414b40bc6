// The key-value store over an embedded database file (LMDB).
//
// One file (opened without a sub-directory, created with mode 0600) holds one
// named sub-database, the store's bucket. The file is locked exclusively while
// a Client has it open; opening waits at most one second for that lock.
// Every read runs in a read transaction and copies its values out before the
// transaction ends; an iteration holds one read transaction (one snapshot) for
// the whole walk.
//
// Thread safety: every method may be called from several threads at once,
// except that Close must not run concurrently with other calls.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "storage/storage.h"

namespace nyrda::boltdb {

inline constexpr ErrorClass Error{"boltdb error"};

// Mode of a file the database creates (owner read and write).
inline constexpr int fileMode = 0600;
// How long opening waits for the file lock.
inline constexpr std::chrono::milliseconds defaultTimeout{1000};
// The map size of the database file: the most data it can hold.
inline constexpr size_t kMapSize = size_t{1} << 30;

class Client : public storage::KeyValueStore {
 public:
  // Opens or creates the file at path and the bucket in it.
  static Result<std::unique_ptr<Client>> New(const std::string& path, const std::string& bucket);
  ~Client() override;

  Status Close() override;
  Status Delete(const storage::Key& key) override;
  Result<storage::Value> Get(const storage::Key& key) override;
  Result<storage::Values> GetAll(const storage::Keys& keys) override;
  Status Iterate(const storage::IterateOptions& opts, const storage::IterateFunc& fn) override;
  Result<storage::Keys> List(const storage::Key& first, int limit) override;
  Status Put(const storage::Key& key, const storage::Value& value) override;
  // The same write as Put, in a transaction of its own.
  Status PutAndCommit(const storage::Key& key, const storage::Value& value);

  const std::string& Path() const { return path_; }
  const std::string& Bucket() const { return bucket_; }

 private:
  Client(std::string path, std::string bucket)
      : path_(std::move(path)), bucket_(std::move(bucket)) {}
  Status update(const std::function<Status(MDB_txn*, MDB_dbi)>& fn);
  Status view(const std::function<Status(MDB_txn*, MDB_dbi)>& fn);
  Status put(const storage::Key& key, const storage::Value& value);
  Status closeNow();

  std::string path_;
  std::string bucket_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  int lockFD_ = -1;
  std::atomic<int32_t> referenceCount_{1};
};

}  // namespace nyrda::boltdb
