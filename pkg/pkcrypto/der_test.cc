/*
 * Checks the DER reader and writer against hex vectors: object identifiers are written and read
 * back, length forms are accepted or refused, and integers are decoded to magnitudes and encoded
 * from them. The tests share no state beyond the hex helper.
 */
#include "pkg/pkcrypto/der.h"

#include <gtest/gtest.h>

#include "platform/encoding/encoding.h"

namespace nyrda::pkcrypto::der {
namespace {

Bytes H(std::string_view s) { return encoding::HexDecode(s).value(); }

TEST(Der, OIDs) {
  for (std::string_view oid :
       {"2.999.1.1", "2.999.2.1", "1.3.6.1.5.5.7.3.1", "2.5.29.15", "0.39"}) {
    Bytes out;
    ASSERT_TRUE(AppendOID(out, oid)) << oid;
    ConstBytes rest;
    auto e = ReadTagged(out, kOID, &rest).value();
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(OIDText(e.content).value(), oid);
  }
  Bytes out;
  AppendOID(out, "2.999.1.2");
  // 2 * 40 + 999 is 1079, which takes the two bytes 88 37; with 01 and 02 the content is four
  // bytes long.
  EXPECT_EQ(encoding::HexEncode(out), "060488370102");
  for (std::string_view bad : {"", "1", "1.", "3.1", "1.40", "a.b"}) {
    Bytes o;
    EXPECT_FALSE(AppendOID(o, bad)) << bad;
  }
  // The three refusals are empty content, a last group that never ends, and a group that starts
  // with a zero digit.
  EXPECT_FALSE(OIDText(H("")));
  EXPECT_FALSE(OIDText(H("2a80")));
  EXPECT_FALSE(OIDText(H("8001")));
}

TEST(Der, Lengths) {
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {"0400", true},
      {"040101", true},
      {"0401", false},
      {"04", false},
      {"0480", false},
      {"048101", false},
      {"04820001"
       "00",
       false},
      {"0485"
       "0000000001",
       false},
      {"1f0100", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ReadElement(H(c.hex), nullptr)), c.ok) << c.hex;
  }
  Bytes big(300, std::byte{7});
  Bytes out;
  AppendElement(out, kOctetString, big);
  ConstBytes rest;
  auto e = ReadElement(out, &rest).value();
  EXPECT_EQ(e.content.size(), 300u);
  // A length of 300 needs two length bytes, so the header is 04 82 01 2c, four bytes before the
  // content.
  EXPECT_EQ(e.whole.size(), 304u);
}

TEST(Der, Integers) {
  bool neg = false;
  EXPECT_EQ(IntegerMagnitude(H("00ff"), &neg).value(), H("ff"));
  EXPECT_FALSE(neg);
  EXPECT_EQ(IntegerMagnitude(H("ff"), &neg).value(), H("01"));
  EXPECT_TRUE(neg);
  EXPECT_EQ(IntegerMagnitude(H("00"), &neg).value(), Bytes{});
  EXPECT_FALSE(IntegerMagnitude(H("0001"), &neg));
  // ff 80 is -128, which the single byte 80 already expresses.
  EXPECT_FALSE(IntegerMagnitude(H("ff80"), &neg));
  EXPECT_FALSE(IntegerMagnitude(H(""), &neg));
  Bytes out;
  AppendUnsignedInteger(out, H("0080"));
  EXPECT_EQ(encoding::HexEncode(out), "02020080");
  out.clear();
  AppendUnsignedInteger(out, {});
  EXPECT_EQ(encoding::HexEncode(out), "020100");
}

}  // namespace
}  // namespace nyrda::pkcrypto::der
