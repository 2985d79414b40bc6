/*
 * Signs order limits for the satellite and runs the checks a storage node makes on limits and
 * orders. Signing and verifying both go through EncodeOrderLimit, so the two sides hash the same
 * bytes. CheckOrderLimit and CheckOrder stop at the first rule that fails and return its reason
 * under ErrVerify, while the signing helpers wrap encoding errors under signing::Error. CheckOrder
 * covers only what an order adds to its limit; the limit's own signature, expiry and addressees
 * are the business of CheckOrderLimit.
 */
#include "testing/testnet/limits.h"

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"

namespace nyrda::testnet {

Result<signing::Bytes> EncodeOrderLimit(const ::orders::OrderLimit2& limit) {
  ::orders::OrderLimit2 copy = limit;
  // A signature cannot cover itself. Clearing the field gives the same bytes whether or not the
  // limit already carries one, which is what lets a verifier rebuild what was signed.
  copy.clear_satellite_signature();
  auto bytes = NY_TRY(pb::Marshal(copy));
  auto* p = reinterpret_cast<const std::byte*>(bytes.data());
  return signing::Bytes(p, p + bytes.size());
}

Result<::orders::OrderLimit2> SignOrderLimit(const signing::Signer& satellite,
                                             const ::orders::OrderLimit2& limit) {
  auto bytes = EncodeOrderLimit(limit);
  if (!bytes) return std::unexpected(signing::Error.Wrap(bytes.error()));
  auto sig = satellite.HashAndSign(*bytes);
  if (!sig) return std::unexpected(signing::Error.Wrap(sig.error()));
  ::orders::OrderLimit2 out = limit;
  // Replaces a signature the limit may already have had; the old one played no part in the hash.
  out.set_satellite_signature(std::string(reinterpret_cast<const char*>(sig->data()), sig->size()));
  return out;
}

Status VerifyOrderLimitSignature(const signing::Signee& satellite,
                                 const ::orders::OrderLimit2& limit) {
  auto bytes = EncodeOrderLimit(limit);
  if (!bytes) return std::unexpected(signing::Error.Wrap(bytes.error()));
  const std::string& sig = limit.satellite_signature();
  return satellite.HashAndVerifySignature(
      *bytes, {reinterpret_cast<const std::byte*>(sig.data()), sig.size()});
}

// Mirrors the limit check, but the bytes come from signing::EncodeOrder and the key is the
// uplink's.
Status VerifyOrderSignature(const signing::Signee& uplink, const ::orders::Order2& order) {
  auto bytes = signing::EncodeOrder(order);
  if (!bytes) return std::unexpected(signing::Error.Wrap(bytes.error()));
  const std::string& sig = order.uplink_signature();
  return uplink.HashAndVerifySignature(
      *bytes, {reinterpret_cast<const std::byte*>(sig.data()), sig.size()});
}

signing::PrivateKey SignerOf(const identity::FullIdentity& ident) {
  return signing::PrivateKey(ident.ID, ident.Key);
}

signing::PublicKey SigneeOf(const identity::PeerIdentity& peer) {
  return signing::PublicKey(peer.ID, peer.Leaf.public_key);
}

// The order of the checks matters: the signature is verified before the action, expiry, node,
// uplink and amount are judged, so those verdicts rest on fields the satellite signed.
Status CheckOrderLimit(const LimitCheck& check, const ::orders::OrderLimit2& limit,
                       std::initializer_list<::orders::PieceAction> actions) {
  if (auto ok = pb::Check(limit); !ok) return std::unexpected(ErrVerify.Wrap(ok.error()));
  auto satellite = pb::ToNodeID(limit.satellite_id());
  if (!satellite) return std::unexpected(ErrVerify.Wrap(satellite.error()));
  // A null Satellite refuses every limit here, which also keeps the dereference below valid.
  // Comparing IDs first gives a clearer error than a failed signature would.
  if (check.Satellite == nullptr || *satellite != check.Satellite->ID()) {
    return std::unexpected(ErrVerify.New("order limit from an untrusted satellite"));
  }
  if (auto ok = VerifyOrderLimitSignature(*check.Satellite, limit); !ok) {
    return std::unexpected(ErrVerify.Newf("invalid order limit signature: {}", ok.error()));
  }
  // One match is enough; an empty list of actions allows nothing.
  bool allowed = false;
  for (auto a : actions) allowed = allowed || limit.action() == a;
  if (!allowed) {
    return std::unexpected(ErrVerify.Newf("order limit does not allow {}",
                                          ::orders::PieceAction_Name(limit.action())));
  }
  if (!limit.has_order_expiration()) {
    return std::unexpected(ErrVerify.New("order limit has no expiration"));
  }
  auto expires = pb::TimestampFromProto(limit.order_expiration());
  if (!expires) return std::unexpected(ErrVerify.Wrap(expires.error()));
  // The comparison is strict: a limit that expires exactly at check.Now is already refused.
  if (!expires->After(check.Now)) return std::unexpected(ErrVerify.New("order limit expired"));
  if (limit.has_piece_expiration()) {
    auto pieceExpires = pb::TimestampFromProto(limit.piece_expiration());
    if (!pieceExpires) return std::unexpected(ErrVerify.Wrap(pieceExpires.error()));
    // The piece expiration is optional, and a zero time counts as none, so both an absent field
    // and a zero one pass. Any other time must lie after check.Now, as for the order itself.
    if (!pieceExpires->IsZero() && !pieceExpires->After(check.Now)) {
      return std::unexpected(ErrVerify.New("piece expired"));
    }
  }
  auto node = pb::ToNodeID(limit.storage_node_id());
  if (!node) return std::unexpected(ErrVerify.Wrap(node.error()));
  // Binds the limit to this node, so one issued for another node cannot be used here even though
  // its signature is valid.
  if (*node != check.Self) return std::unexpected(ErrVerify.New("order limit is for another node"));
  auto uplink = pb::ToNodeID(limit.uplink_id());
  if (!uplink) return std::unexpected(ErrVerify.Wrap(uplink.error()));
  if (*uplink != check.Uplink) {
    return std::unexpected(ErrVerify.New("order limit was issued to another uplink"));
  }
  // Zero passes; under such a limit CheckOrder accepts no amount above 0.
  if (limit.limit() < 0) return std::unexpected(ErrVerify.New("negative order limit"));
  return Ok();
}

// previousAmount is the lower bound for this order, and the caller has to carry it from one order
// to the next, as nothing is stored here. With a previous amount of 40 and a limit of 100, amounts
// from 40 to 100 pass, while 39 is reported as decreased and 101 as exceeding the limit.
Status CheckOrder(const signing::Signee& uplink, const ::orders::OrderLimit2& limit,
                  const ::orders::Order2& order, int64_t previousAmount) {
  if (auto ok = pb::Check(order); !ok) return std::unexpected(ErrVerify.Wrap(ok.error()));
  auto serial = pb::ToSerialNumber(order.serial_number());
  if (!serial) return std::unexpected(ErrVerify.Wrap(serial.error()));
  auto want = pb::ToSerialNumber(limit.serial_number());
  if (!want) return std::unexpected(ErrVerify.Wrap(want.error()));
  // Ties the order to this limit; without it, an order signed by the same uplink for a different
  // limit would be accepted.
  if (*serial != *want) return std::unexpected(ErrVerify.New("order serial number changed"));
  if (auto ok = VerifyOrderSignature(uplink, order); !ok) {
    return std::unexpected(ErrVerify.Newf("invalid order signature: {}", ok.error()));
  }
  // Amounts are running totals rather than increments, so repeating the previous amount is fine
  // and only a smaller one is refused.
  if (order.amount() < previousAmount) {
    return std::unexpected(
        ErrVerify.Newf("order amount decreased from {} to {}", previousAmount, order.amount()));
  }
  if (order.amount() > limit.limit()) {
    return std::unexpected(
        ErrVerify.Newf("order amount {} exceeds the limit of {}", order.amount(), limit.limit()));
  }
  return Ok();
}

}  // namespace nyrda::testnet
