/*
 * Tests each codec in three ways: fixed vectors pin the exact text, round trips over random bytes
 * check that decoding undoes encoding, and random text is fed to the decoders to check that
 * accepted input gives a plausible length. Error cases compare the full message, so the reported
 * byte position is part of what is tested. The random generators have fixed seeds, so a failing
 * input comes back on every run.
 */
#include "platform/encoding/encoding.h"

#include <random>

#include <gtest/gtest.h>

namespace nyrda::encoding {
namespace {

Bytes B(std::string_view s) {
  auto b = AsBytes(s);
  return Bytes(b.begin(), b.end());
}

// Meant for literals known to be good: value() throws on a failed decode, which fails the test.
Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

struct Vector {
  std::string plain;
  std::string b32, b64, b64url;
};

TEST(Encoding, Rfc4648Vectors) {
  const Vector cases[] = {
      {"", "", "", ""},
      {"f", "MY", "Zg==", "Zg"},
      {"fo", "MZXQ", "Zm8=", "Zm8"},
      {"foo", "MZXW6", "Zm9v", "Zm9v"},
      {"foob", "MZXW6YQ", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "MZXW6YTB", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "MZXW6YTBOI", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base32Encode(AsBytes(c.plain)), c.b32);
    EXPECT_EQ(Base64StdEncode(AsBytes(c.plain)), c.b64);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.plain)), c.b64url);
    EXPECT_EQ(Base32Decode(c.b32).value(), B(c.plain));
    EXPECT_EQ(Base64StdDecode(c.b64).value(), B(c.plain));
    EXPECT_EQ(Base64URLDecode(c.b64url).value(), B(c.plain));
  }
}

TEST(Encoding, Base64Alphabets) {
  // The bits 11111011 11111111 split into 62, 63 and 1111 filled to 111100 = 60. The first two
  // values are where the base64 alphabets differ, and 60 is '8' in both.
  Bytes b = Hex("fbff");
  EXPECT_EQ(Base64StdEncode(b), "+/8=");
  EXPECT_EQ(Base64URLEncode(b), "-_8");
  EXPECT_EQ(Base64URLDecode("-_8").value(), b);
  EXPECT_FALSE(Base64URLDecode("+/8"));
  EXPECT_FALSE(Base64StdDecode("-_8="));
}

TEST(Encoding, DecodeErrors) {
  struct Case {
    const char* name;
    Result<Bytes> got;
    std::string text;
  };
  // An illegal character is reported at its own index, an impossible length at the end of the
  // text. "MZXW6YTBO" has 45 bits, five bytes and a whole group of 5 left over, so it fails at 9.
  // Padded base64 checks the total length first, hence byte 0 for "Zg".
  Case cases[] = {
      {"base32 lower case", Base32Decode("my"), "illegal base32 data at input byte 0"},
      {"base32 padding", Base32Decode("MY======"), "illegal base32 data at input byte 2"},
      {"base32 length 1", Base32Decode("MZXW6YTBO"), "illegal base32 data at input byte 9"},
      {"base32 length 3", Base32Decode("MZX"), "illegal base32 data at input byte 3"},
      {"base32 length 6", Base32Decode("MZXW6Y"), "illegal base32 data at input byte 6"},
      {"base32 digit 1", Base32Decode("M1"), "illegal base32 data at input byte 1"},
      {"base64url length 1", Base64URLDecode("Zm9vY"), "illegal base64 data at input byte 5"},
      {"base64url padding", Base64URLDecode("Zg=="), "illegal base64 data at input byte 2"},
      {"base64 no padding", Base64StdDecode("Zg"), "illegal base64 data at input byte 0"},
      {"base64 inner padding", Base64StdDecode("Zg==Zg=="), "illegal base64 data at input byte 2"},
      {"base64 three pads", Base64StdDecode("Z==="), "illegal base64 data at input byte 1"},
      {"hex bad digit", HexDecode("0g"), "illegal hex data at input byte 1"},
      {"hex odd", HexDecode("abc"), "odd length hex string"},
      {"base58 zero", Base58Decode("10"), "illegal base58 data at input byte 1"},
      {"base58 letter l", Base58Decode("l"), "illegal base58 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be an ASSERT: calling error() on a successful result is undefined.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.text);
  }
}

TEST(Encoding, Hex) {
  EXPECT_EQ(HexEncode(Hex("00ff10AB")), "00ff10ab");
  EXPECT_EQ(HexDecode("").value(), Bytes{});
}

TEST(Encoding, Base58Vectors) {
  EXPECT_EQ(Base58Encode(AsBytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  // The two leading zero bytes become the two leading '1's; the rest is converted as a number.
  EXPECT_EQ(Base58Encode(Hex("0000287fb4cd")), "11233QC4");
  EXPECT_EQ(Base58Encode(Hex("00")), "1");
  EXPECT_EQ(Base58Encode({}), "");
  EXPECT_EQ(Base58Decode("11233QC4").value(), Hex("0000287fb4cd"));
  EXPECT_EQ(Base58Decode("").value(), Bytes{});
}

TEST(Encoding, RoundTripsRandom) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 cover the empty input and every remainder of the 5-byte base32 and 3-byte
  // base64 groups.
  for (int n = 0; n < 70; ++n) {
    Bytes b(n);
    for (auto& x : b) x = std::byte(rng() & 0xFF);
    // Forces a leading zero byte on every fifth length, since base58 handles those apart from the
    // number and random bytes seldom start with one.
    if (n % 5 == 0 && n > 0) b[0] = std::byte{0};
    EXPECT_EQ(Base58Decode(Base58Encode(b)).value(), b);
    EXPECT_EQ(Base32Decode(Base32Encode(b)).value(), b);
    EXPECT_EQ(Base64StdDecode(Base64StdEncode(b)).value(), b);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(b)).value(), b);
    EXPECT_EQ(HexDecode(HexEncode(b)).value(), b);
    auto c = Base58CheckDecode(Base58CheckEncode(b, uint8_t(n))).value();
    EXPECT_EQ(c.payload, b);
    EXPECT_EQ(c.version, n);
  }
}

// Text from peers and users: every decoder gives bytes or an error for any
// input, and what it accepts has the length its alphabet allows.
TEST(Encoding, DecodersNeverCrashOnRandomText) {
  static constexpr std::string_view kChars =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0OIl+/-_= \n\0\xff";
  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    std::string t(rng() % 90, ' ');
    for (auto& c : t) c = kChars[rng() % kChars.size()];
    if (auto b = Base32Decode(t)) {
      // Unpadded text has one valid size for its length: the whole bytes its bits fill, with the
      // remainder discarded.
      EXPECT_EQ(b->size(), t.size() * 5 / 8) << t;
    }
    if (auto b = Base64URLDecode(t)) {
      EXPECT_EQ(b->size(), t.size() * 6 / 8) << t;
    }
    if (auto b = Base64StdDecode(t)) {
      // Only an upper bound, because '=' characters count in the text's length but yield no bytes.
      EXPECT_LE(b->size(), t.size() * 3 / 4) << t;
    }
    if (auto b = HexDecode(t)) {
      EXPECT_EQ(b->size(), t.size() / 2) << t;
    }
    if (auto b = Base58CheckDecode(t)) {
      // A byte string has exactly one base58 spelling, so accepted text must encode back to
      // itself.
      EXPECT_EQ(Base58CheckEncode(b->payload, b->version), t);
    }
    (void)Base58Decode(t);
  }
}

TEST(Encoding, Base58Check) {
  Bytes zero(32);
  // The version and payload are 33 zero bytes, hence 33 '1's before the checksum's digits.
  EXPECT_EQ(Base58CheckEncode(zero, 0), "1111111111111111111111111111111112m1s9K");
  auto d = Base58CheckDecode("1111111111111111111111111111111112m1s9K").value();
  EXPECT_EQ(d.payload, zero);
  EXPECT_EQ(d.version, 0);

  std::string s = Base58CheckEncode(AsBytes("abc"), 9);
  // Picks a different character that is still in the alphabet, so the text decodes and the failure
  // comes from the checksum, not the format.
  s.back() = s.back() == 'z' ? 'y' : 'z';
  auto bad = Base58CheckDecode(s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBase58Checksum()));

  // Covers both causes of a format error: "0OIl" has no base58 character, while the others decode
  // to fewer than 5 bytes. "1111" gives 4 and "2NEp" gives 3.
  for (std::string_view t : {"", "1111", "0OIl", "2NEp"}) {
    auto r = Base58CheckDecode(t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().Is(ErrBase58CheckFormat())) << t;
  }
}

}  // namespace
}  // namespace nyrda::encoding
