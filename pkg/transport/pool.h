// Ready connections to storage nodes, kept for the next dial of the same node.
//
// A connection is kept under the node ID whose check it was made with and
// the address it was dialled at, so a dial only ever gets a connection whose
// every handshake ran the node-ID check of the node it asked for. The RPC
// framework reconnects a connection by itself (after the node went away, or
// after the idle time-out below): each such handshake runs the same checks
// again with the same expected node ID, and a refused one is recorded. Get
// hands out a kept connection only while it is ready and none of its
// handshakes was refused; any other is dropped, so that the caller dials
// anew. Connections are never shared between node IDs: every connection has
// its own subchannel pool (transport.cc).
//
// Bounds: a connection not handed out for IdleTimeout is dropped at the next
// Get or Put (the connection itself closes its transport after the same idle
// time, see IdleChannelArgument); at most Capacity connections are kept, the
// least recently used one is dropped first. Dropping a connection only drops
// the pool's reference: streams still open on it go on until their users let
// it go.
//
// One dial at a time per (id, address) without a kept connection: the first
// caller dials (AwaitTurn gives it the lead; it calls Landed when done), the
// ones that come meanwhile wait for that dial and share its outcome, so a
// burst of requests to a node that was not connected makes one handshake
// instead of one each. A failure of the node (refused, unreachable, its peer
// check failed, the dial's time-out) is shared as it is; a dial that ended
// with its caller's own context shares nothing, and the next caller dials.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/channel.h>

#include "pkg/nyrda/node_id.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::transport {

// How long a kept connection may go unused, and how many are kept.
inline constexpr std::chrono::seconds defaultPoolIdleTimeout{60};
inline constexpr size_t defaultPoolCapacity = 256;

struct PoolConfig {
  std::chrono::nanoseconds IdleTimeout = defaultPoolIdleTimeout;
  size_t Capacity = defaultPoolCapacity;  // 0: nothing is kept
};

class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnPool(PoolConfig cfg) : cfg_(cfg) {}

  // The kept connection of (id, address) when it is ready and was never
  // refused; else nothing (a kept one that is not is dropped).
  std::shared_ptr<grpc::Channel> Get(const NodeID& id, const std::string& address) NY_EXCLUDES(mu_);
  // Keeps a connection that was just dialled and checked. An entry already
  // kept for the key that is still good stays (and conn is not kept).
  void Put(const NodeID& id, const std::string& address, std::shared_ptr<grpc::Channel> conn,
           std::shared_ptr<tlsopts::VerificationRecord> record) NY_EXCLUDES(mu_);

  // Whose turn it is to dial (id, address): the caller's (lead; it must call
  // Landed afterwards), or another's that has now ended, with that dial's
  // failure when it failed (nothing when it kept a connection, or ended with
  // its own context: look in the pool, then ask again). The context's error
  // when ctx ends while waiting.
  struct Turn {
    bool lead = false;
    std::optional<nyrda::Error> failure;
  };
  Result<Turn> AwaitTurn(const Context& ctx, const NodeID& id, const std::string& address)
      NY_EXCLUDES(mu_);
  // Ends the lead's dial, with the failure that waiters share (see above).
  void Landed(const NodeID& id, const std::string& address, std::optional<nyrda::Error> failure)
      NY_EXCLUDES(mu_);

  size_t Size() const NY_EXCLUDES(mu_);
  // Callers waiting for another's dial now, for tests.
  size_t Waiting() const NY_EXCLUDES(mu_);
  const PoolConfig& Config() const { return cfg_; }

 private:
  using Key = std::pair<NodeID, std::string>;
  struct Entry {
    std::shared_ptr<grpc::Channel> conn;
    std::shared_ptr<tlsopts::VerificationRecord> record;
    Clock::time_point used;
    std::list<Key>::iterator lru;  // position in lru_, most recent first
  };

  struct Flight {
    bool done = false;
    std::optional<nyrda::Error> failure;
  };

  static bool good(const Entry& e);
  void dropLocked(std::map<Key, Entry>::iterator it) NY_REQUIRES(mu_);
  void sweepLocked(Clock::time_point now) NY_REQUIRES(mu_);

  const PoolConfig cfg_;
  mutable sync::Mutex mu_;
  std::map<Key, Entry> entries_ NY_GUARDED_BY(mu_);
  std::list<Key> lru_ NY_GUARDED_BY(mu_);
  std::map<Key, std::shared_ptr<Flight>> flights_ NY_GUARDED_BY(mu_);  // dials in progress
  size_t waiting_ NY_GUARDED_BY(mu_) = 0;
  sync::CondVar landed_;  // a flight ended
};

}  // namespace nyrda::transport
