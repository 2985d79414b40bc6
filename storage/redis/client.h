// The key-value store over a Redis server (hiredis).
//
// Keys and values are plain Redis strings in one database of the server. Every
// argument travels as a separate protocol argument, never formatted into a
// command text. One connection is shared and guarded by a mutex; after a
// connection failure the next command reconnects (and an idempotent command is
// retried once on a fresh connection). The server's password never appears in
// an error text.
//
// Thread safety: every method may be called from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "storage/storage.h"

struct redisContext;
struct redisReply;

namespace nyrda::redis {

inline constexpr ErrorClass Error{"redis error"};

// The expiry of every stored key: none.
inline constexpr std::chrono::milliseconds defaultNodeExpiration{0};

// Puts a backslash before every glob-special byte (* ? [ \ ]) so that the text
// matches only itself in a MATCH pattern.
std::string escapeMatch(std::string_view s);

class Client : public storage::KeyValueStore {
 public:
  // A client for the server at address ("host:port") and database db; checks
  // the connection with PING ("ping failed: %v").
  static Result<std::unique_ptr<Client>> NewClient(const std::string& address,
                                                   const std::string& password, int db);
  // Parses "redis://host:port?db=N[&password=P]" and calls NewClient.
  static Result<std::unique_ptr<Client>> NewClientFrom(const std::string& url);
  ~Client() override;

  Status Close() override;
  Status Delete(const storage::Key& key) override;
  Result<storage::Value> Get(const storage::Key& key) override;
  Result<storage::Values> GetAll(const storage::Keys& keys) override;
  Status Iterate(const storage::IterateOptions& opts, const storage::IterateFunc& fn) override;
  Result<storage::Keys> List(const storage::Key& first, int limit) override;
  Status Put(const storage::Key& key, const storage::Value& value) override;
  // Empties the selected database.
  Status FlushDB();

  // The expiry given to every stored key; 0 means none.
  std::chrono::milliseconds TTL = defaultNodeExpiration;

 protected:
  // Connects on first use, without NewClient's PING (for tests that
  // interpose on the store's own operations).
  Client(std::string host, int port, std::string password, int db)
      : host_(std::move(host)), port_(port), password_(std::move(password)), db_(db) {}

 private:
  struct ReplyDeleter {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  // Runs one command; a transport failure or an error reply is an error.
  Result<Reply> Command(const std::vector<std::string_view>& args);
  Status connectLocked() NY_REQUIRES(mu_);
  void dropLocked() NY_REQUIRES(mu_);
  Result<storage::Items> allPrefixedItems(const storage::Key& prefix, const storage::Key* lower,
                                          const storage::Key* upper);

  std::string host_;
  int port_;
  std::string password_;
  int db_;
  sync::Mutex mu_;
  redisContext* ctx_ NY_GUARDED_BY(mu_) = nullptr;
  bool closed_ NY_GUARDED_BY(mu_) = false;
};

}  // namespace nyrda::redis
