/*
 * Checks the record's wire format, the hash that is signed, signing and verification, and how the
 * reader treats foreign or damaged streams. The short helpers write gob integers, strings,
 * messages and type definitions by hand without calling the encoder in gob.cc, and the decoding
 * tests join their output with Cat into whole streams. Each result then goes through
 * Revocation::Unmarshal, the same entry point that reads the records made by Marshal.
 */
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/peertls/extensions/extensions.h"
#include "pkg/peertls/peertls.h"
#include "platform/encoding/encoding.h"
#include "testing/support/status_matchers.h"

namespace nyrda::extensions {
namespace {

Bytes H(std::string_view hex) { return encoding::HexDecode(hex).value(); }
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, std::byte(v)); }

constexpr std::string_view kDefinitionHex =
    "40ff810301010a5265766f636174696f6e01ff820001030109"
    "54696d657374616d700104000107"
    "4b657948617368010a000109"
    "5369676e6174757265010a000000";

// The same 65 bytes the writer puts first. Tests compare against them and also place them before
// value messages built by hand.
Bytes Definition() {
  std::string hex;
  for (char c : kDefinitionHex) {
    if (c != '\n' && c != ' ') hex.push_back(c);
  }
  return H(hex);
}

// Gob primitives for building test streams.
void U(Bytes& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(std::byte(v));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  for (uint64_t x = v; x > 0; x >>= 8) buf[n++] = uint8_t(x);
  // The byte count is stored negated, so two bytes are announced as FE.
  out.push_back(std::byte(uint8_t(-n)));
  while (n > 0) out.push_back(std::byte(buf[--n]));
}
// The sign goes into the lowest bit: 65 becomes 130 and -65 becomes 129.
void I(Bytes& out, int64_t v) { U(out, v < 0 ? ((~uint64_t(v)) << 1) | 1 : uint64_t(v) << 1); }
// Also serves for byte slices, which have the same form: a length and then the bytes.
void S(Bytes& out, std::string_view s) {
  U(out, s.size());
  for (char c : s) out.push_back(std::byte(c));
}
Bytes Message(const Bytes& body) {
  Bytes out;
  U(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Builds one definition message. The negated id marks it as a definition, and the 1s before the
// parts are steps to the next field, with 0 closing a struct.
Bytes StructDef(int64_t id, std::string_view name,
                std::vector<std::pair<std::string, int64_t>> fields) {
  Bytes b;
  I(b, -id);
  U(b, 3);  // StructT
  U(b, 1);  // CommonType
  U(b, 1);
  S(b, name);
  U(b, 1);
  I(b, id);
  U(b, 0);
  U(b, 1);  // Field
  U(b, fields.size());
  for (const auto& [n, t] : fields) {
    U(b, 1);
    S(b, n);
    U(b, 1);
    I(b, t);
    U(b, 0);
  }
  // The first zero closes the struct type, the second the wrapper that selected it.
  U(b, 0);
  U(b, 0);
  return Message(b);
}
// Like StructDef, but the step of 2 selects the slice type, whose one field after the common part
// is the element id.
Bytes SliceDef(int64_t id, int64_t elem) {
  Bytes b;
  I(b, -id);
  U(b, 2);  // SliceT
  U(b, 1);
  U(b, 1);
  S(b, "[]Inner");
  U(b, 1);
  I(b, id);
  U(b, 0);
  U(b, 1);
  I(b, elem);
  U(b, 0);
  U(b, 0);
  return Message(b);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Revocation, EncodingVector) {
  Revocation r{1000, Fill(32, 0x11), H("aabbcc")};
  Bytes enc = r.Marshal().value();
  // The value message has a body of 46 bytes: 2 for the type id, 4 for the timestamp with its
  // step, 34 for the key hash, 5 for the signature and 1 for the end. One length byte makes it 47.
  ASSERT_EQ(enc.size(), 65u + 47u);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 65), Definition());
  Bytes value = H("2eff8201fe07d00120");
  Bytes kh = Fill(32, 0x11);
  value.insert(value.end(), kh.begin(), kh.end());
  Bytes tail = H("0103aabbcc00");
  value.insert(value.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(enc.begin() + 65, enc.end()), value);
  EXPECT_EQ(r.Marshal().value(), enc);

  Revocation back;
  ASSERT_TRUE(back.Unmarshal(enc));
  EXPECT_EQ(back, r);
}

TEST(Revocation, PresentDayTimestamp) {
  // Doubled, the timestamp is 3400000000, which needs four bytes. The body is 115 bytes long,
  // still below 128, so its length takes one byte and the offset used below holds.
  Revocation r{1700000000, Fill(32, 1), Fill(70, 2)};
  Bytes enc = r.Marshal().value();
  // FF 82, delta 01, then FC and four bytes.
  EXPECT_EQ(enc[65 + 4], std::byte{0xFC});
  Revocation back;
  ASSERT_TRUE(back.Unmarshal(enc));
  EXPECT_EQ(back, r);
}

TEST(Revocation, EmptyFieldsAreLeftOut) {
  Revocation r{0, Fill(32, 3), {}};
  Bytes enc = r.Marshal().value();
  // length, FF 82, delta 2 (field 1), 32 bytes, end.
  EXPECT_EQ(enc[65], std::byte(2 + 1 + 1 + 32 + 1));
  // The step is 2 because the zero timestamp, field 0, was left out.
  EXPECT_EQ(enc[68], std::byte{0x02});
  // Filled with other values beforehand, so equality shows that decoding also clears the fields
  // the stream leaves out.
  Revocation back{5, {}, Fill(2, 9)};
  ASSERT_TRUE(back.Unmarshal(enc));
  EXPECT_EQ(back, r);
  EXPECT_TRUE(back.Signature.empty());

  Revocation neg{-7, {}, H("01")};
  ASSERT_TRUE(back.Unmarshal(neg.Marshal().value()));
  EXPECT_EQ(back, neg);
}

TEST(Revocation, TBSBytes) {
  // In varint form -1 becomes 1, a single byte; the other nine bytes of the buffer are hashed as
  // zeros.
  Revocation r{-1, Fill(32, 0x22), {}};
  Bytes want = Fill(32, 0x22);
  want.push_back(std::byte{1});
  Bytes zeros(9);
  want.insert(want.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(r.TBSBytes(), pkcrypto::SHA256Hash(want));

  // A 2019 timestamp takes five varint bytes.
  Revocation y2019{1560000000, Fill(32, 0), {}};
  uint64_t u = uint64_t(1560000000) << 1;
  Bytes w = Fill(32, 0);
  for (int i = 0; i < 5; ++i) {
    // Seven bits at a time, lowest first, with the high bit set on all but the last byte.
    w.push_back(std::byte(uint8_t(u & 0x7F) | (i < 4 ? 0x80 : 0)));
    u >>= 7;
  }
  // Nothing is left after five bytes, since 3120000000 is below 2^35.
  EXPECT_EQ(u, 0u);
  w.insert(w.end(), 5, std::byte{0});
  EXPECT_EQ(y2019.TBSBytes(), pkcrypto::SHA256Hash(w));
}

TEST(Revocation, SignAndVerify) {
  auto caKey = pkcrypto::GeneratePrivateKey().value();
  auto ca = peertls::CreateSelfSignedCertificate(caKey, peertls::CATemplate().value()).value();
  auto leafKey = pkcrypto::GeneratePrivateKey().value();
  auto leaf = peertls::CreateCertificate(pkcrypto::PublicKeyFromPrivate(leafKey).value(), caKey,
                                         peertls::LeafTemplate().value(), ca)
                  .value();

  auto ext = NewRevocationExt(caKey, leaf).value();
  EXPECT_EQ(ext.id, "2.999.1.2");
  EXPECT_FALSE(ext.critical);
  Revocation r;
  ASSERT_TRUE(r.Unmarshal(ext.value));
  EXPECT_EQ(r.KeyHash, peertls::DoubleSHA256PublicKey(leaf.public_key).value());
  EXPECT_GT(r.Timestamp, 1600000000);
  // The CA key signed the record, so it verifies against the CA and not against the leaf it
  // revokes.
  EXPECT_TRUE(r.Verify(ca));
  auto st = r.Verify(leaf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(pkcrypto::ErrVerifySignature));
  // The timestamp is part of the signed hash, so changing it invalidates the signature.
  r.Timestamp++;
  EXPECT_FALSE(r.Verify(ca));
  EXPECT_TRUE(r.Verify(Certificate{}).error().Has(pkcrypto::ErrUnsupportedKey));

  // A failed signing leaves the signature as it was.
  auto ed = pkcrypto::PrivateKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // The signature is still filled in here, so the comparison would notice a failed Sign that
  // cleared it.
  Bytes before = r.Signature;
  EXPECT_FALSE(r.Sign(ed));
  EXPECT_EQ(r.Signature, before);
}

TEST(Revocation, DecodesOtherShapes) {
  // Fields in another order, an extra string field, a nested struct and a
  // slice of structs: matched by name, the rest skipped.
  Bytes value;
  I(value, 65);
  U(value, 1);  // Note
  S(value, "hello");
  U(value, 1);  // Inner
  U(value, 1);
  I(value, 42);
  U(value, 0);
  U(value, 1);  // List: two Inner
  // Two elements follow: the first carries A = 1, the second is only its closing zero because all
  // its fields are left out.
  U(value, 2);
  U(value, 1);
  I(value, 1);
  U(value, 0);
  U(value, 0);
  U(value, 1);  // KeyHash
  S(value, "kh");
  U(value, 2);  // Timestamp (skipping Unknown)
  I(value, -5);
  U(value, 0);
  // Type 65 refers to 66 and 67, and field ids are looked up only when a value is skipped. The two
  // bytes at the end are never read, because decoding stops after the first value.
  Bytes stream = Cat({StructDef(66, "Inner", {{"A", 2}}), SliceDef(67, 66),
                      StructDef(65, "Other",
                                {{"Note", 6},
                                 {"Inner", 66},
                                 {"List", 67},
                                 {"KeyHash", 5},
                                 {"Unknown", 3},
                                 {"Timestamp", 2}}),
                      Message(value), H("ffff")});
  Revocation r;
  ASSERT_OK(r.Unmarshal(stream));
  EXPECT_EQ(r.Timestamp, -5);
  EXPECT_EQ(encoding::AsString(r.KeyHash), "kh");
  EXPECT_TRUE(r.Signature.empty());

  // Another type number than 65.
  Bytes v2;
  I(v2, 70);
  U(v2, 1);
  I(v2, 9);
  U(v2, 0);
  ASSERT_TRUE(r.Unmarshal(Cat({StructDef(70, "R", {{"Timestamp", 2}}), Message(v2)})));
  EXPECT_EQ(r.Timestamp, 9);
  // The record is reused from the stream above, so an empty hash shows that the old one was
  // replaced.
  EXPECT_TRUE(r.KeyHash.empty());
}

TEST(Revocation, DecodeFailures) {
  Bytes good = Revocation{1000, Fill(32, 0x11), H("aabbcc")}.Marshal().value();
  Bytes v;
  I(v, 65);
  U(v, 1);
  S(v, "x");
  U(v, 0);
  // The name matches but the type is string instead of bytes, which is refused before the value is
  // read.
  Bytes sigAsString = Cat({StructDef(65, "R", {{"Signature", 6}}), Message(v)});
  Bytes noCommon = Cat({StructDef(65, "R", {{"Other", 6}}), Message(v)});
  Bytes hugeLength = Cat({Definition(), H("f8ffffffffffffffff")});
  Bytes hugeBytes = Definition();
  {
    Bytes b;
    I(b, 65);
    U(b, 2);
    // Claims 2^40 bytes with only the end of the message left, so the length check must refuse it.
    U(b, 1ull << 40);
    hugeBytes = Cat({hugeBytes, Message(b)});
  }
  Bytes badField = Definition();
  {
    Bytes b;
    I(b, 65);
    // A step of 7 from -1 points to field 6 of a type that has three.
    U(b, 7);
    U(b, 0);
    badField = Cat({badField, Message(b)});
  }
  Bytes unknownType;
  {
    Bytes b;
    I(b, 80);
    U(b, 0);
    unknownType = Message(b);
  }
  // A slice type announced without its element type: a value of it cannot
  // be skipped.
  Bytes noElem;
  {
    Bytes def;
    I(def, -66);
    U(def, 2);  // SliceT
    U(def, 1);  // CommonType only
    U(def, 1);
    S(def, "[]X");
    U(def, 0);
    U(def, 0);
    U(def, 0);
    Bytes b;
    I(b, 65);
    U(b, 1);  // List
    // The count of one passes, as bytes remain; the element then has type id 0, which is unknown.
    U(b, 1);  // one element of no known type
    U(b, 0);
    U(b, 1);  // Timestamp
    I(b, 3);
    U(b, 0);
    noElem = Cat({Message(def), StructDef(65, "R", {{"List", 66}, {"Timestamp", 2}}), Message(b)});
  }
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"slice without element type", noElem},
      {"definition only", Definition()},
      {"incompatible field", sigAsString},
      {"no common field", noCommon},
      {"huge message length", hugeLength},
      {"huge byte length", hugeBytes},
      {"field number out of range", badField},
      {"unknown type", unknownType},
      {"long uint", H("09ff8101")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Revocation r;
    auto st = r.Unmarshal(c.data);
    EXPECT_FALSE(st);
  }
  // Every cut-off stream fails.
  for (size_t n = 0; n < good.size(); ++n) {
    Revocation r;
    // A cut inside a message leaves its declared length larger than the rest. A cut after 65 bytes
    // falls between the messages and fails because no value follows.
    EXPECT_FALSE(r.Unmarshal(std::span(good).first(n))) << n;
  }
}

TEST(Revocation, MutatedStreamsNeverCrash) {
  Bytes good = Revocation{1700000000, Fill(32, 0x11), Fill(72, 0x22)}.Marshal().value();
  // The fixed seed makes each run use the same mutations.
  std::mt19937 rng(1);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    int flips = 1 + int(rng() % 4);
    // Overwrites one to four positions, which may coincide. The outcome of decoding is not
    // checked, since a changed hash or signature byte still gives a readable record.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = std::byte(rng() & 0xFF);
    Revocation r;
    (void)r.Unmarshal(b);
  }
}

}  // namespace
}  // namespace nyrda::extensions
