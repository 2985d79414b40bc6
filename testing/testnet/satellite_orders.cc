/*
 * Builds and signs the order limits handed to uplinks, and computes how many bytes one piece
 * takes. NewLimit fills in a limit, stamps its expiry from the current validity and signs it,
 * while Sign signs a limit its caller has filled in. The validity is the only state that changes,
 * so it alone is locked.
 */
#include "testing/testnet/satellite_orders.h"

#include <openssl/rand.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/satellite_errors.h"

namespace nyrda::testnet {

using namespace satellite_internal;

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n));
  return out;
}

int64_t PieceSize(int64_t segmentSize, const ::pointerdb::RedundancyScheme& rs) {
  const int64_t k = rs.min_req();
  const int64_t stripe = int64_t(rs.erasure_share_size()) * k;
  const int64_t want = segmentSize + 4;
  // Rounds up to a whole stripe: with k = 2 and shares of 256 bytes, 1020 bytes need 1024 and give
  // pieces of 512, while 1021 need 1025, pad to 1536 and give 768.
  const int64_t padded = (want + stripe - 1) / stripe * stripe;
  return padded / k;
}

OrderSigner::OrderSigner(const identity::FullIdentity& satellite,
                         std::chrono::milliseconds validity)
    : id_(satellite.ID), signer_(SignerOf(satellite)), validity_(validity) {}

void OrderSigner::SetValidity(std::chrono::milliseconds d) {
  sync::MutexLock lock(mu_);
  validity_ = d;
}

std::chrono::milliseconds OrderSigner::Validity() const {
  sync::MutexLock lock(mu_);
  return validity_;
}

Result<::orders::OrderLimit2> OrderSigner::NewLimit(
    const NodeID& uplink, const NodeID& node, const PieceID& piece, ::orders::PieceAction action,
    int64_t amount, const google::protobuf::Timestamp* pieceExpiration) const {
  ::orders::OrderLimit2 limit;
  limit.set_serial_number(RandomBytes(SerialNumberSize));
  limit.set_satellite_id(pb::IdBytes(id_));
  limit.set_uplink_id(pb::IdBytes(uplink));
  limit.set_storage_node_id(pb::IdBytes(node));
  limit.set_piece_id(pb::IdBytes(piece));
  limit.set_limit(amount);
  limit.set_action(action);
  if (pieceExpiration != nullptr) *limit.mutable_piece_expiration() = *pieceExpiration;
  // Validity() takes mu_ itself, so this method must not hold it here.
  auto expires = pb::TimestampProto(Time::Now().Add(Validity()));
  if (!expires) return std::unexpected(Internal(expires.error()));
  *limit.mutable_order_expiration() = *expires;
  // Signing comes last because the signature covers the fields set above.
  auto signedLimit = SignOrderLimit(signer_, limit);
  if (!signedLimit) return std::unexpected(Internal(signedLimit.error()));
  return *signedLimit;
}

Result<::orders::OrderLimit2> OrderSigner::Sign(const ::orders::OrderLimit2& limit) const {
  return SignOrderLimit(signer_, limit);
}

}  // namespace nyrda::testnet
