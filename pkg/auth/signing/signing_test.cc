#include "pkg/auth/signing/signing.h"

#include <random>

#include <gtest/gtest.h>

#include "pkg/nyrda/serial_number.h"

namespace nyrda::signing {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(std::byte(x));
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Fill(size_t n, int v) { return Bytes(n, std::byte(v)); }

// The constructor stores the ID and the key side by side without deriving one from the other, so a
// fixed ID can go with a random key.
PrivateKey NewSigner() {
  auto k = pkcrypto::GeneratePrivateKey();
  EXPECT_TRUE(k);
  NodeID id;
  id.raw[0] = std::byte{7};
  return PrivateKey(id, *k);
}

TEST(EncodeOrder, Vectors) {
  struct C {
    const char* name;
    std::string serial;  // empty: unset
    int64_t amount;
    Bytes want;
  } cases[] = {
      {"zero serial, zero amount", std::string(16, '\0'), 0, Cat(B({0x0A, 0x10}), Fill(16, 0))},
      {"unset serial is written as zeros", "", 0, Cat(B({0x0A, 0x10}), Fill(16, 0))},
      {"amount", std::string(16, '\x01'), 300,
       Cat(Cat(B({0x0A, 0x10}), Fill(16, 1)), B({0x10, 0xAC, 0x02}))},
      {"negative amount", std::string(16, '\0'), -1,
       Cat(Cat(B({0x0A, 0x10}), Fill(16, 0)),
           B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))},
  };
  for (const auto& c : cases) {
    ::orders::Order2 o;
    if (!c.serial.empty()) o.set_serial_number(c.serial);
    o.set_amount(c.amount);
    o.set_uplink_signature("sig");
    auto got = EncodeOrder(o);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(o.uplink_signature(), "sig") << c.name;
  }
}

TEST(EncodeOrder, WrongSerialLength) {
  ::orders::Order2 o;
  // Five bytes where the field needs 16. The encoder reports the serial number's error class, and
  // SignOrder has to fail as well, under this package's class.
  o.set_serial_number("short");
  auto got = EncodeOrder(o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(ErrSerialNumber));
  auto s = SignOrder(NewSigner(), o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Has(Error));
}

TEST(EncodePieceHash, Vectors) {
  ::orders::PieceHash h;
  // Tag 0x0A and length 0x20 (32) introduce the piece ID. An empty hash adds no bytes, while "abc"
  // adds tag 0x12, length 3 and the three letters.
  h.set_piece_id(std::string(32, '\x02'));
  h.set_signature("sig");
  auto bare = EncodePieceHash(h);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Cat(B({0x0A, 0x20}), Fill(32, 2)));
  h.set_hash("abc");
  auto with = EncodePieceHash(h);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, Cat(Cat(B({0x0A, 0x20}), Fill(32, 2)), B({0x12, 0x03, 'a', 'b', 'c'})));
  EXPECT_EQ(h.signature(), "sig");
}

TEST(SignOrder, SignatureIgnoredAndKept) {
  auto signer = NewSigner();
  ::orders::Order2 o;
  o.set_serial_number(std::string(16, '\x05'));
  o.set_amount(42);
  auto a = SignOrder(signer, o);
  ASSERT_TRUE(a);
  // An earlier signature must neither enter the newly signed bytes nor be overwritten in the
  // caller's message.
  o.set_uplink_signature("old");
  auto b = SignOrder(signer, o);
  ASSERT_TRUE(b);
  EXPECT_EQ(o.uplink_signature(), "old");
  EXPECT_EQ(*EncodeOrder(*a), *EncodeOrder(*b));
  EXPECT_EQ(b->amount(), 42);
  auto& sig = b->uplink_signature();
  EXPECT_TRUE(signer.HashAndVerifySignature(
      *EncodeOrder(*b), {reinterpret_cast<const std::byte*>(sig.data()), sig.size()}));
}

TEST(PieceHash, SignAndVerify) {
  auto signer = NewSigner();
  ::orders::PieceHash h;
  h.set_piece_id(std::string(32, '\x09'));
  h.set_hash("digest");
  auto signed_hash = SignPieceHash(signer, h);
  ASSERT_TRUE(signed_hash);
  EXPECT_TRUE(h.signature().empty());
  // Built from the public half of the signer's key, so verification needs no private key.
  PublicKey signee(signer.ID(), *pkcrypto::PublicKeyFromPrivate(signer.Key));
  EXPECT_EQ(signee.ID(), signer.ID());
  EXPECT_TRUE(VerifyPieceHashSignature(signee, *signed_hash));

  auto changed = *signed_hash;
  changed.set_hash("other");
  // The key package's error has to come through without this package's class around it, so callers
  // can still recognise a failed signature.
  auto st = VerifyPieceHashSignature(signee, changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(pkcrypto::ErrVerifySignature));
  EXPECT_FALSE(st.error().Has(Error));

  // An empty hash is signed over the piece ID alone.
  ::orders::PieceHash empty;
  empty.set_piece_id(std::string(32, '\x01'));
  auto se = SignPieceHash(signer, empty);
  ASSERT_TRUE(se);
  EXPECT_TRUE(VerifyPieceHashSignature(signee, *se));
}

TEST(PieceHash, UnknownFieldsAreChecked) {
  auto signer = NewSigner();
  PublicKey signee(signer.ID(), *pkcrypto::PublicKeyFromPrivate(signer.Key));
  // A node's piece hash carrying a field this version does not know (field 9,
  // varint 1), signed over all of it.
  ::orders::PieceHash h;
  h.set_piece_id(std::string(32, '\x03'));
  h.set_hash("h");
  std::string wire;
  ASSERT_TRUE(h.SerializeToString(&wire));
  // 0x48 is 9 * 8 + 0: field number 9 with the varint wire type.
  wire += std::string("\x48\x01", 2);
  ::orders::PieceHash received;
  ASSERT_TRUE(received.ParseFromString(wire));
  auto enc = EncodePieceHash(received);
  ASSERT_TRUE(enc);
  // Nothing is signed yet, so the signed bytes have the same length as the wire bytes and end with
  // the unknown field's value.
  EXPECT_EQ(enc->size(), wire.size());
  EXPECT_EQ(enc->back(), std::byte{0x01});
  auto sig = signer.HashAndSign(*enc);
  ASSERT_TRUE(sig);
  received.set_signature(reinterpret_cast<const char*>(sig->data()), sig->size());
  EXPECT_TRUE(VerifyPieceHashSignature(signee, received));
  // The same hash without the unknown field no longer matches the signature.
  ::orders::PieceHash stripped = h;
  stripped.set_signature(received.signature());
  EXPECT_FALSE(VerifyPieceHashSignature(signee, stripped));
}

TEST(Roles, FromIdentities) {
  auto id = identity::NewFullIdentity(Context::Background(), {});
  ASSERT_TRUE(id);
  auto signer = SignerFromFullIdentity(*id);
  auto signee = SigneeFromPeerIdentity(id->PeerIdentity());
  // The node ID comes from the CA key; signing uses the leaf key.
  EXPECT_EQ(signer.ID(), id->ID);
  EXPECT_EQ(signee.ID(), id->ID);
  ::orders::PieceHash h;
  h.set_piece_id(std::string(32, '\x04'));
  h.set_hash("x");
  auto s = SignPieceHash(signer, h);
  ASSERT_TRUE(s);
  EXPECT_TRUE(VerifyPieceHashSignature(signee, *s));
  // The same node ID with the CA's key must fail: the key decides the check, and a matching ID is
  // not enough.
  PublicKey caKey(id->ID, id->CA.public_key);
  EXPECT_FALSE(VerifyPieceHashSignature(caKey, *s));
}

// A storage node's piece hash as bytes from the wire, damaged at random: its
// check fails with an error and never crashes.
TEST(PieceHash, DamagedWireBytes) {
  auto signer = NewSigner();
  PublicKey signee(signer.ID(), *pkcrypto::PublicKeyFromPrivate(signer.Key));
  ::orders::PieceHash h;
  h.set_piece_id(std::string(32, '\x05'));
  h.set_hash(std::string(32, '\x06'));
  auto s = SignPieceHash(signer, h);
  ASSERT_TRUE(s);
  std::string wire;
  ASSERT_TRUE(s->SerializeToString(&wire));
  std::mt19937 rng(7);
  int verified = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string in = wire;
    if (i % 2 == 0) {
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
        in[rng() % in.size()] ^= static_cast<char>(1 + rng() % 255);
    } else {
      in.resize(rng() % in.size());
    }
    ::orders::PieceHash got;
    if (!got.ParseFromString(in)) continue;
    if (VerifyPieceHashSignature(signee, got)) ++verified;
  }
  // Every byte of the message is covered by the signature or is the signature.
  EXPECT_EQ(verified, 0);
}

}  // namespace
}  // namespace nyrda::signing
