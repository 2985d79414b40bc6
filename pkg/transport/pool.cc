/*
 * Keeps connections in a map, beside a list of the same keys in order of use; both change together
 * under one mutex. Get and Put first sweep out idle entries; Put then makes room from the back of
 * the list. AwaitTurn and Landed use a separate map of dials in progress. Landed stores no
 * connection, so the leading caller has to Put before it calls Landed, or a woken waiter finds the
 * pool empty and dials again.
 */
#include "pkg/transport/pool.h"

namespace nyrda::transport {

bool ConnPool::good(const Entry& e) {
  if (e.record && e.record->Failure()) return false;
  // Without trying to connect: a connection that is not ready now (it lost
  // its transport, got GOAWAY, or went idle) is not handed out.
  return e.conn->GetState(false) == GRPC_CHANNEL_READY;
}

// The list node goes first, because its iterator is stored in the map entry that the second erase
// destroys.
void ConnPool::dropLocked(std::map<Key, Entry>::iterator it) {
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void ConnPool::sweepLocked(Clock::time_point now) {
  // The least recently used are at the back.
  while (!lru_.empty()) {
    auto it = entries_.find(lru_.back());
    // Stopping here relies on the list's order: entries further forward were used later. A timeout
    // of 0 keeps nothing used at or before now.
    if (now - it->second.used < cfg_.IdleTimeout) break;
    dropLocked(it);
  }
}

std::shared_ptr<grpc::Channel> ConnPool::Get(const NodeID& id, const std::string& address) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  sweepLocked(now);
  auto it = entries_.find(Key{id, address});
  if (it == entries_.end()) return nullptr;
  if (!good(it->second)) {
    dropLocked(it);
    return nullptr;
  }
  it->second.used = now;
  // splice moves the node without copying it, so the iterator stored in the entry stays valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.conn;
}

void ConnPool::Put(const NodeID& id, const std::string& address,
                   std::shared_ptr<grpc::Channel> conn,
                   std::shared_ptr<tlsopts::VerificationRecord> record) {
  // Without the capacity check, a capacity of 0 would keep the eviction loop below going on an
  // empty list.
  if (cfg_.Capacity == 0 || !conn) return;
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  sweepLocked(now);
  Key key{id, address};
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (good(it->second)) return;
    dropLocked(it);
  }
  while (entries_.size() >= cfg_.Capacity) dropLocked(entries_.find(lru_.back()));
  lru_.push_front(key);
  entries_.emplace(std::move(key), Entry{std::move(conn), std::move(record), now, lru_.begin()});
}

Result<ConnPool::Turn> ConnPool::AwaitTurn(const Context& ctx, const NodeID& id,
                                           const std::string& address) {
  sync::UniqueLock lock(mu_);
  Key key{id, address};
  auto it = flights_.find(key);
  if (it == flights_.end()) {
    flights_.emplace(std::move(key), std::make_shared<Flight>());
    return Turn{true, std::nullopt};
  }
  // Landed takes the flight out of the map before the waiters wake, so each holds its own
  // reference to read the outcome from.
  std::shared_ptr<Flight> flight = it->second;
  waiting_++;
  Status waited = context::WaitCondition(ctx, landed_, lock, mu_,
                                         [&]() NY_REQUIRES(mu_) { return flight->done; });
  waiting_--;
  if (!waited) return std::unexpected(waited.error());
  return Turn{false, flight->failure};
}

void ConnPool::Landed(const NodeID& id, const std::string& address,
                      std::optional<nyrda::Error> failure) {
  {
    sync::MutexLock lock(mu_);
    auto it = flights_.find(Key{id, address});
    if (it == flights_.end()) return;
    it->second->done = true;
    it->second->failure = std::move(failure);
    flights_.erase(it);
  }
  // One condition variable serves all keys, so everyone is woken and each waiter checks its own
  // flight.
  landed_.NotifyAll();
}

size_t ConnPool::Waiting() const {
  sync::MutexLock lock(mu_);
  return waiting_;
}

size_t ConnPool::Size() const {
  sync::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace nyrda::transport
