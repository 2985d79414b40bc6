// Signing of orders and piece hashes, and the check of a storage node's
// signed piece hash.
//
// The signed bytes of a message are its protocol encoding with the signature
// field empty (and so left out): known fields in field-number order, the
// identifier field always at its full length, then any fields the decoder did
// not know, exactly as received.
//
// Thread safety: Signer and Signee records are immutable and may be shared.
// The functions here never change the message they are given, so one message
// may be encoded or checked from several threads at once.
#pragma once

#include <memory>
#include <string>

#include "pkg/identity/identity.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"

namespace nyrda::signing {

inline constexpr ErrorClass Error{"signing"};

using Bytes = pkcrypto::Bytes;
using ConstBytes = pkcrypto::ConstBytes;

// Something that signs: a node ID with a private key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual Result<Bytes> HashAndSign(ConstBytes data) const = 0;
  virtual Status HashAndVerifySignature(ConstBytes data, ConstBytes signature) const = 0;
  virtual NodeID ID() const = 0;
};

// Something whose signatures are checked: a node ID with a public key.
class Signee {
 public:
  virtual ~Signee() = default;
  virtual Status HashAndVerifySignature(ConstBytes data, ConstBytes signature) const = 0;
  virtual NodeID ID() const = 0;
};

class PrivateKey : public Signer {
 public:
  PrivateKey(NodeID self, pkcrypto::PrivateKey key) : Self(self), Key(std::move(key)) {}
  Result<Bytes> HashAndSign(ConstBytes data) const override;
  Status HashAndVerifySignature(ConstBytes data, ConstBytes signature) const override;
  NodeID ID() const override { return Self; }

  NodeID Self;
  pkcrypto::PrivateKey Key;
};

class PublicKey : public Signee {
 public:
  PublicKey(NodeID self, pkcrypto::PublicKey key) : Self(self), Key(std::move(key)) {}
  Status HashAndVerifySignature(ConstBytes data, ConstBytes signature) const override;
  NodeID ID() const override { return Self; }

  NodeID Self;
  pkcrypto::PublicKey Key;
};

// The signer of an identity: its node ID (of the CA key) with its leaf key.
PrivateKey SignerFromFullIdentity(const identity::FullIdentity& id);
// The signee of a peer: its node ID with the public key of its leaf.
PublicKey SigneeFromPeerIdentity(const identity::PeerIdentity& peer);

// The signed bytes of an order / a piece hash (the signature field left out).
Result<Bytes> EncodeOrder(const ::orders::Order2& order);
Result<Bytes> EncodePieceHash(const ::orders::PieceHash& hash);

// A copy of the message carrying the signer's signature over its signed
// bytes; the given message is not changed.
Result<::orders::Order2> SignOrder(const Signer& signer, const ::orders::Order2& unsigned_order);
Result<::orders::PieceHash> SignPieceHash(const Signer& signer,
                                          const ::orders::PieceHash& unsigned_hash);

// Checks the message's signature with the signee; the check's error is
// returned unchanged.
Status VerifyPieceHashSignature(const Signee& signee, const ::orders::PieceHash& signed_hash);

}  // namespace nyrda::signing
