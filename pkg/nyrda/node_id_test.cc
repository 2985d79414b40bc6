/*
 * Exercises the three identifier types through their codecs, and node IDs also for difficulty,
 * ordering and version handling. Most tests encode a known value, decode it and compare, then feed
 * malformed input and check both the error and what is left in the object. Targets are usually
 * given a non-zero value before a failing decode, since otherwise a cleared object would look like
 * an untouched one.
 */
#include "pkg/nyrda/node_id.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "pkg/nyrda/piece_id.h"
#include "pkg/nyrda/serial_number.h"
#include "platform/encoding/encoding.h"

namespace nyrda {
namespace {

std::vector<std::byte> Filled(size_t n, uint8_t v) {
  return std::vector<std::byte>(n, std::byte(v));
}

// Bytes 0 to 30 run 3, 10, 17 up to 213, all distinct and non-zero, so a shifted or swapped byte
// would show. Byte 31 stays 0, the known version, which lets the ID survive a trip through text
// unchanged.
NodeID Sample() {
  NodeID id;
  for (size_t i = 0; i < 31; ++i) id.raw[i] = std::byte(i * 7 + 3);
  return id;
}

TEST(NodeID, ZeroID) {
  NodeID zero;
  EXPECT_TRUE(zero.IsZero());
  // Base58 writes each leading zero byte as '1'; the differing tail comes from the checksum.
  EXPECT_EQ(zero.String(), "1111111111111111111111111111111112m1s9K");
  EXPECT_EQ(NodeIDFromString(zero.String()).value(), zero);
  auto d = zero.Difficulty();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Has(ErrNodeID));
  EXPECT_EQ(d.error().Text(),
            "node ID error: difficulty matches id hash length: 32; hash (hex): "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(NodeID, TextRoundTrip) {
  NodeID id = Sample();
  EXPECT_FALSE(id.IsZero());
  // The version byte 0 is encoded first and becomes a leading '1'.
  EXPECT_EQ(id.String()[0], '1');
  EXPECT_EQ(NodeIDFromString(id.String()).value(), id);
  EXPECT_EQ(fmt::format("{}", id), id.String());
}

TEST(NodeID, Difficulty) {
  // The expected value is 8 * (31 - index) plus the trailing zero bits of the byte. Index 30 with
  // 0x80 gives 8 + 7 = 15, and index 0 with 0x01 gives 8 * 31 = 248. 0x03 gives 8 like 0x01,
  // because only the lowest set bit matters.
  struct Case {
    size_t index;
    uint8_t value;
    uint16_t want;
  } cases[] = {{30, 0x01, 8}, {30, 0x80, 15}, {29, 0x02, 17}, {0, 0x01, 248}, {30, 0x03, 8}};
  for (const auto& c : cases) {
    NodeID id;
    id.raw[c.index] = std::byte(c.value);
    id.raw[31] = std::byte(0xFF);  // never looked at
    EXPECT_EQ(id.Difficulty().value(), c.want) << c.index << " " << int(c.value);
  }
}

TEST(NodeID, UnknownVersionByte) {
  NodeID id = Sample();
  id.raw[31] = std::byte(9);
  EXPECT_EQ(id.Version().Number, 0);
  NodeID parsed = NodeIDFromString(id.String()).value();
  NodeID want = id;
  want.raw[31] = std::byte{0};
  EXPECT_EQ(parsed, want);
  // The unknown 9 is printed as version 0, so both IDs share one text.
  EXPECT_EQ(id.String(), want.String());
}

TEST(NodeID, TextWithUnknownVersionByte) {
  NodeID id = Sample();
  id.raw[31] = std::byte(0x55);  // overwritten by parsing
  // Encoded directly, since String() would never write the unknown version 7.
  std::string text = encoding::Base58CheckEncode(id.raw, 7);
  NodeID parsed = NodeIDFromString(text).value();
  EXPECT_EQ(parsed.raw[31], std::byte{0});
  // Just 31 bytes are compared, because parsing replaces the last one.
  EXPECT_TRUE(std::equal(parsed.raw.begin(), parsed.raw.begin() + 31, id.raw.begin()));
}

TEST(NodeID, ParseErrors) {
  // These texts have valid checksums, so they get past the decoder and fail on the length alone.
  for (size_t n : {31u, 33u}) {
    auto r = NodeIDFromString(encoding::Base58CheckEncode(Filled(n, 1), 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().Text(),
        fmt::format("node ID error: not enough bytes to make a node id; have {}, need 32", n));
  }
  // Mixes decoding failures, such as '0', which is not a Base58 character, and a wrong checksum.
  // Only the error class is checked because the texts differ.
  for (std::string_view bad : {"", "0", "11", "1111111111111111111111111111111112m1s9L"}) {
    auto r = NodeIDFromString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Has(ErrNodeID)) << bad;
  }
}

TEST(NodeID, Less) {
  NodeID a = Sample(), b = Sample();
  EXPECT_FALSE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  // Byte 31 takes part in the ordering as the last and least significant byte.
  b.raw[31] = std::byte(1);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  NodeID hi;
  hi.raw[0] = std::byte(0x80);  // unsigned comparison
  NodeID lo;
  lo.raw[0] = std::byte(0x7F);
  EXPECT_TRUE(lo.Less(hi));

  // First bytes are 0x80, 3 and 0x7F, so sorting gives a, lo, hi, and the swap of 0 and 2 brings
  // hi to the front.
  NodeIDList list{hi, a, lo};
  std::sort(list.begin(), list.end(), [](const NodeID& x, const NodeID& y) { return x.Less(y); });
  EXPECT_TRUE(list.Less(0, 1));
  EXPECT_EQ(list.Len(), 3);
  list.Swap(0, 2);
  EXPECT_EQ(list[0], hi);
  EXPECT_EQ(list.Bytes()[0], hi.Bytes());
}

TEST(NodeID, NewVersionedID) {
  NodeID id = NewVersionedID(Sample(), IDVersion{3, nullptr});
  EXPECT_EQ(id.raw[31], std::byte(3));
}

TEST(Identifiers, MarshalTo) {
  NodeID id = Sample();
  // One buffer is too short and one too long; the 0xEE filler reveals a write past the 32nd byte.
  std::vector<std::byte> small(10), big(40, std::byte(0xEE));
  EXPECT_EQ(id.MarshalTo(small).value(), 10u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), id.raw.begin()));
  EXPECT_EQ(id.MarshalTo(big).value(), 32u);
  EXPECT_TRUE(std::equal(id.raw.begin(), id.raw.end(), big.begin()));
  EXPECT_EQ(big[32], std::byte(0xEE));
  SerialNumber sn;
  EXPECT_EQ(sn.MarshalTo(big).value(), 16u);
}

TEST(Identifiers, UnmarshalWrongLength) {
  // Starts non-zero so that IsZero() below proves the failed call cleared it.
  NodeID id = Sample();
  auto st = id.Unmarshal(Filled(31, 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(id.IsZero());
  EXPECT_EQ(st.error().Text(),
            "node ID error: not enough bytes to make a node id; have 31, need 32");

  PieceID pid;
  pid.raw[0] = std::byte(1);
  ASSERT_FALSE(pid.Unmarshal(Filled(33, 1)));
  EXPECT_TRUE(pid.IsZero());

  SerialNumber sn;
  ASSERT_TRUE(sn.Unmarshal(Filled(16, 2)));
  EXPECT_EQ(sn.Bytes(), Filled(16, 2));
  EXPECT_EQ(sn.Size(), 16);
  EXPECT_EQ(pid.Size(), 32);
  EXPECT_EQ(id.Size(), 32);
}

TEST(Identifiers, BytesConstructors) {
  auto sn = SerialNumberFromBytes(Filled(32, 1));
  ASSERT_FALSE(sn);
  EXPECT_EQ(sn.error().Text(),
            "serial number error: not enough bytes to make a serial number; have 32, need 16");
  auto pid = PieceIDFromBytes(Filled(5, 1));
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Text(),
            "piece ID error: not enough bytes to make a piece ID; have 5, need 32");
}

TEST(Identifiers, Base32Text) {
  PieceID zero;
  // 32 bytes are 256 bits, which at 5 bits a character need 52 characters without padding. The
  // 16-byte serial number below needs 26.
  EXPECT_EQ(zero.String(), std::string(52, 'A'));
  EXPECT_EQ(PieceIDFromString(std::string(52, 'A')).value(), zero);
  SerialNumber sn = SerialNumberFromBytes(Filled(16, 0xAB)).value();
  EXPECT_EQ(sn.String().size(), 26u);
  EXPECT_EQ(SerialNumberFromString(sn.String()).value(), sn);

  auto bad = PieceIDFromString("a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(ErrPieceID));
  // Padding characters are refused.
  auto bad2 = SerialNumberFromString("AAAA====");
  ASSERT_FALSE(bad2);
  EXPECT_TRUE(bad2.error().Has(ErrSerialNumber));
  // Valid Base32, but four characters carry 20 bits, which is 2 whole bytes, so the length check
  // rejects it.
  auto shortp = PieceIDFromString("AAAA");
  ASSERT_FALSE(shortp);
  EXPECT_EQ(shortp.error().Text(),
            "piece ID error: not enough bytes to make a piece ID; have 2, need 32");
}

TEST(Identifiers, JSON) {
  PieceID pid = PieceIDFromBytes(Filled(32, 0x42)).value();
  PieceID p2;
  ASSERT_TRUE(p2.UnmarshalJSON(pid.MarshalJSON().value()));
  EXPECT_EQ(p2, pid);
  EXPECT_EQ(pid.MarshalJSON().value(), "\"" + pid.String() + "\"");

  SerialNumber sn = SerialNumberFromBytes(Filled(16, 0x99)).value();
  SerialNumber s2;
  ASSERT_TRUE(s2.UnmarshalJSON(sn.MarshalJSON().value()));
  EXPECT_EQ(s2, sn);

  NodeID id = Sample();
  NodeID n2;
  ASSERT_TRUE(n2.UnmarshalJSON(id.MarshalJSON().value()));
  EXPECT_EQ(n2, id);

  n2 = id;
  auto st = n2.UnmarshalJSON("\"notbase58!\"");
  ASSERT_FALSE(st);
  EXPECT_TRUE(n2.IsZero());
  EXPECT_TRUE(st.error().Has(ErrNodeID));
  // An unquoted number is refused, and `p2`, which still held the ID from above, is cleared.
  EXPECT_FALSE(p2.UnmarshalJSON("42"));
  EXPECT_TRUE(p2.IsZero());
}

TEST(Identifiers, SQL) {
  NodeID id = Sample();
  NodeID n2;
  ASSERT_TRUE(n2.Scan(id.Value().value()));
  EXPECT_EQ(n2, id);
  // A value of the wrong type must leave the ID alone, whereas the three-byte value further down
  // has the right type and clears it.
  auto st = n2.Scan(DBValue(std::string("x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "node ID error: NodeID Scan expects []byte");
  EXPECT_EQ(n2, id);  // unchanged
  ASSERT_FALSE(n2.Scan(DBValue(Filled(3, 1))));
  EXPECT_TRUE(n2.IsZero());

  PieceID p;
  EXPECT_EQ(p.Scan(DBValue(int64_t(1))).error().Text(),
            "piece ID error: PieceID Scan expects []byte");
  SerialNumber s;
  // A default-constructed DBValue holds no byte vector, so it is refused like any other wrong
  // type.
  EXPECT_EQ(s.Scan(DBValue()).error().Text(),
            "serial number error: SerialNumber Scan expects []byte");
}

TEST(PieceID, Derive) {
  PieceID root = PieceIDFromBytes(Filled(32, 1)).value();
  NodeID a = Sample(), b = Sample();
  // Byte 0 was 3 in both IDs; this single change must be enough to give another derived piece.
  b.raw[0] = std::byte(0xFF);
  PieceID da = root.Derive(a), db = root.Derive(b);
  EXPECT_NE(da, db);
  EXPECT_EQ(da, root.Derive(a));
  EXPECT_NE(da, root);
}

}  // namespace
}  // namespace nyrda
