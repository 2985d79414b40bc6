// The erasure-coded segment client.
//
// Stores one remote segment as n erasure-coded pieces on n storage nodes,
// reads any range of it back from enough of them, and deletes its pieces,
// each under the order limits that the satellite handed out: one addressed
// limit per piece number, or an empty entry (nullptr) where no piece moves.
//
// An upload sends all pieces at once, each on its own task and connection,
// and counts successes against the strategy's thresholds: from the repair
// threshold on, a timer of one and a half times the time taken so far cuts
// off the slow tail; at the optimal threshold the rest is cut off at once.
// A download builds one lazy ranger per node and lets the erasure decoder
// open and read them.
//
// Threads: Put and Repair run one task per piece, the encoder's fill task and
// at most one timer; all are joined before they return. Delete runs one task
// per non-empty limit and joins them. The client keeps no mutable state, so
// one client may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/eestream/rs.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/transport/transport.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"
#include "uplink/piecestore/piecestore.h"

namespace nyrda::ec {

inline constexpr ErrorClass Error{"ecclient error"};

using AddressedLimit = std::shared_ptr<const ::metainfo::AddressedOrderLimit>;
// Indexed by piece number; nullptr is an empty limit.
using AddressedLimits = std::vector<AddressedLimit>;

// The outcome of an upload: lists as long as the limits, with the node and
// the node's signed hash of piece i at index i, empty where piece i failed
// or had no limit.
struct PutResult {
  std::vector<std::optional<::node::Node>> nodes;
  std::vector<std::optional<::orders::PieceHash>> hashes;
};

class Client {
 public:
  virtual ~Client() = default;
  // Deletes every piece that has a limit; succeeds when at least one was
  // deleted.
  virtual Status Delete(const Context& ctx, const AddressedLimits& limits) = 0;
  // A ranger of exactly size bytes of the segment, read from the pieces.
  virtual Result<ranger::RangerPtr> Get(const Context& ctx, const AddressedLimits& limits,
                                        eestream::ErasureSchemePtr es, int64_t size) = 0;
  // Uploads the segment read from data (not closed here).
  virtual Result<PutResult> Put(const Context& ctx, const AddressedLimits& limits,
                                const eestream::RedundancyStrategy& rs, io::Reader& data,
                                Time expiration) = 0;
  // Uploads the pieces of a segment being repaired: the non-empty limits are
  // the pieces to place.
  virtual Result<PutResult> Repair(const Context& ctx, const AddressedLimits& limits,
                                   const eestream::RedundancyStrategy& rs, io::Reader& data,
                                   Time expiration, std::chrono::nanoseconds timeout) = 0;
};

// A client that dials nodes through the transport and decodes downloads with
// at most memoryLimit bytes of buffers.
std::shared_ptr<Client> NewClient(std::shared_ptr<const transport::Client> tc, int64_t memoryLimit);

// Helpers, exposed for tests.
namespace detail {
int nonNilCount(const AddressedLimits& limits);
bool unique(const AddressedLimits& limits);
int64_t calcPadded(int64_t size, int blockSize);
}  // namespace detail

}  // namespace nyrda::ec
