// Signing and checking of order limits by the satellite, and the checks a
// storage node runs on the order limits and orders it receives.
//
// The signed bytes of an order limit are its protocol encoding with
// satellite_signature empty (and so left out): the identifiers always at full
// length, unknown fields last, exactly as received.
//
// All functions are pure (they never change the records they are given) and
// may be called from any thread.
#pragma once

#include <string>

#include "pkg/auth/signing/signing.h"
#include "pkg/identity/identity.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/pb/orders.pb.h"
#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::testnet {

// Why a storage node or the satellite refused something a peer sent.
inline constexpr ErrorClass ErrVerify{"verification failed"};

// The signed bytes of an order limit.
Result<signing::Bytes> EncodeOrderLimit(const ::orders::OrderLimit2& limit);
// A copy of the limit carrying the satellite's signature.
Result<::orders::OrderLimit2> SignOrderLimit(const signing::Signer& satellite,
                                             const ::orders::OrderLimit2& limit);
// Checks the satellite's signature of a limit.
Status VerifyOrderLimitSignature(const signing::Signee& satellite,
                                 const ::orders::OrderLimit2& limit);
// Checks the uplink's signature of an order.
Status VerifyOrderSignature(const signing::Signee& uplink, const ::orders::Order2& order);

// The signer of an identity: its node ID with its leaf key.
signing::PrivateKey SignerOf(const identity::FullIdentity& ident);
// The signee of a peer: its node ID with the public key of its leaf.
signing::PublicKey SigneeOf(const identity::PeerIdentity& peer);

// What a storage node checks of a limit before it acts on it.
struct LimitCheck {
  NodeID Self;                       // the node's own ID
  const signing::Signee* Satellite;  // the trusted satellite
  NodeID Uplink;                     // the peer the call came from
  Time Now;
};
// Ok when the limit is signed by the satellite, allows one of the given
// actions, has not expired, names this node and was issued to this uplink.
Status CheckOrderLimit(const LimitCheck& check, const ::orders::OrderLimit2& limit,
                       std::initializer_list<::orders::PieceAction> actions);

// Checks one order under a limit: same serial number, a signature of the
// uplink, an amount that neither shrinks below the previous one nor exceeds
// the limit.
Status CheckOrder(const signing::Signee& uplink, const ::orders::OrderLimit2& limit,
                  const ::orders::Order2& order, int64_t previousAmount);

}  // namespace nyrda::testnet
