// The satellite's order-limit signer: makes the order limits the satellite
// hands out (random serial number, the satellite, uplink and node IDs, the
// piece, the action, the most bytes allowed, an order expiration of now plus
// the current validity) and signs them with the satellite's identity.
//
// Errors carry the RPC status code INTERNAL.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "pkg/auth/signing/signing.h"
#include "pkg/identity/identity.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/nyrda/piece_id.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

namespace nyrda::testnet {

class OrderSigner {
 public:
  OrderSigner(const identity::FullIdentity& satellite, std::chrono::milliseconds validity);

  // Changes the validity of limits made from now on; a negative value makes
  // them expire before they are used.
  void SetValidity(std::chrono::milliseconds d);
  std::chrono::milliseconds Validity() const;

  // A signed limit; pieceExpiration may be null (no expiry of the piece).
  Result<::orders::OrderLimit2> NewLimit(const NodeID& uplink, const NodeID& node,
                                         const PieceID& piece, ::orders::PieceAction action,
                                         int64_t amount,
                                         const google::protobuf::Timestamp* pieceExpiration) const;
  // Signs a limit as it stands.
  Result<::orders::OrderLimit2> Sign(const ::orders::OrderLimit2& limit) const;

 private:
  NodeID id_;
  signing::PrivateKey signer_;
  mutable sync::Mutex mu_;
  std::chrono::milliseconds validity_ NY_GUARDED_BY(mu_);
};

// Bytes of one piece: the segment padded to whole stripes (with room for
// the padding trailer), divided among the required pieces.
int64_t PieceSize(int64_t segmentSize, const ::pointerdb::RedundancyScheme& rs);

// n random bytes from the system's secure source.
std::string RandomBytes(size_t n);

}  // namespace nyrda::testnet
