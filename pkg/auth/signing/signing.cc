#include "pkg/auth/signing/signing.h"

#include "pkg/nyrda/piece_id.h"
#include "pkg/nyrda/serial_number.h"

namespace nyrda::signing {
namespace {

// A view, not a copy: it is valid only while the string lives and stays unchanged.
std::span<const std::byte> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

Result<Bytes> Serialize(const google::protobuf::MessageLite& m) {
  std::string out;
  if (!m.SerializeToString(&out))
    return std::unexpected(nyrda::Error("proto: cannot encode message"));
  auto b = AsBytes(out);
  return Bytes(b.begin(), b.end());
}

}  // namespace

Result<Bytes> PrivateKey::HashAndSign(ConstBytes data) const {
  return pkcrypto::HashAndSign(Key, data);
}

// The public half is derived from the private key on each call, so a signer can check its own
// signatures.
Status PrivateKey::HashAndVerifySignature(ConstBytes data, ConstBytes signature) const {
  auto pub = pkcrypto::PublicKeyFromPrivate(Key);
  if (!pub) return std::unexpected(pub.error());
  return pkcrypto::HashAndVerifySignature(*pub, data, signature);
}

Status PublicKey::HashAndVerifySignature(ConstBytes data, ConstBytes signature) const {
  return pkcrypto::HashAndVerifySignature(Key, data, signature);
}

PrivateKey SignerFromFullIdentity(const identity::FullIdentity& id) {
  return PrivateKey(id.ID, id.Key);
}

PublicKey SigneeFromPeerIdentity(const identity::PeerIdentity& peer) {
  return PublicKey(peer.ID, peer.Leaf.public_key);
}

Result<Bytes> EncodeOrder(const ::orders::Order2& order) {
  ::orders::Order2 m(order);
  // A signature cannot cover itself: with the field cleared, an order encodes alike before and
  // after signing.
  m.clear_uplink_signature();
  // The serial number is always written at its full length, zero when unset.
  if (!m.has_serial_number()) {
    m.set_serial_number(std::string(SerialNumberSize, '\0'));
  } else if (auto sn = SerialNumberFromBytes(AsBytes(m.serial_number())); !sn) {
    // A serial number that does not parse is refused rather than signed; one that does is left as
    // given.
    return std::unexpected(sn.error());
  }
  return Serialize(m);
}

Result<Bytes> EncodePieceHash(const ::orders::PieceHash& hash) {
  ::orders::PieceHash m(hash);
  m.clear_signature();
  if (!m.has_piece_id()) {
    // An unset piece ID is written out as PieceIDSize zero bytes, so it encodes just like one set
    // to zeros.
    m.set_piece_id(std::string(PieceIDSize, '\0'));
  } else if (auto id = PieceIDFromBytes(AsBytes(m.piece_id())); !id) {
    return std::unexpected(id.error());
  }
  return Serialize(m);
}

Result<::orders::Order2> SignOrder(const Signer& signer, const ::orders::Order2& unsigned_order) {
  auto bytes = EncodeOrder(unsigned_order);
  if (!bytes) return std::unexpected(Error.Wrap(bytes.error()));
  auto sig = signer.HashAndSign(*bytes);
  if (!sig) return std::unexpected(Error.Wrap(sig.error()));
  ::orders::Order2 out(unsigned_order);
  // The signature goes on a copy of the input, not on the encoded form, so a serial number that
  // was unset stays unset in the result.
  out.set_uplink_signature(reinterpret_cast<const char*>(sig->data()), sig->size());
  return out;
}

Result<::orders::PieceHash> SignPieceHash(const Signer& signer,
                                          const ::orders::PieceHash& unsigned_hash) {
  auto bytes = EncodePieceHash(unsigned_hash);
  if (!bytes) return std::unexpected(Error.Wrap(bytes.error()));
  auto sig = signer.HashAndSign(*bytes);
  if (!sig) return std::unexpected(Error.Wrap(sig.error()));
  ::orders::PieceHash out(unsigned_hash);
  out.set_signature(reinterpret_cast<const char*>(sig->data()), sig->size());
  return out;
}

Status VerifyPieceHashSignature(const Signee& signee, const ::orders::PieceHash& signed_hash) {
  // The encoder drops the signature from its copy, so it is passed separately from signed_hash.
  auto bytes = EncodePieceHash(signed_hash);
  if (!bytes) return std::unexpected(Error.Wrap(bytes.error()));
  return signee.HashAndVerifySignature(*bytes, AsBytes(signed_hash.signature()));
}

}  // namespace nyrda::signing
