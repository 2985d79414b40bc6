/*
 * Pins the byte formats and edge cases of the one-shot ciphers, key wrapping, key derivation,
 * nonce addition and size arithmetic. Fixed expected outputs guard the formats, since a round trip
 * alone would still pass if both directions changed together. Other tests damage data or use a
 * wrong key and compare the exact error text. The arithmetic is covered by tables whose rows sit
 * on both sides of a boundary.
 */
#include "pkg/encryption/encryption.h"

#include <gtest/gtest.h>

#include "pkg/encryption/test_util.h"

namespace nyrda::encryption {
namespace {

using testutil::Hex;
using testutil::KeyFromHex;
using testutil::KeyOf;
using testutil::NonceFromHex;
using testutil::ToHex;

const Cipher kCiphers[] = {Cipher::Unencrypted, Cipher::AESGCM, Cipher::SecretBox};

TEST(Encrypt, EmptyValueIsEmptyForEveryCipherNumber) {
  // 3 and 200 name no cipher; they succeed here because the empty check comes before the choice of
  // cipher.
  for (int c : {0, 1, 2, 3, 200}) {
    auto e = Encrypt({}, static_cast<Cipher>(c), KeyOf(1), Nonce{});
    ASSERT_TRUE(e) << c;
    EXPECT_TRUE(e->empty());
    auto d = Decrypt({}, static_cast<Cipher>(c), KeyOf(1), Nonce{});
    ASSERT_TRUE(d) << c;
    EXPECT_TRUE(d->empty());
  }
}

TEST(Encrypt, UnencryptedGivesTheInput) {
  io::Bytes data = io::ToBytes("plain text");
  EXPECT_EQ(Encrypt(data, Cipher::Unencrypted, KeyOf(1), Nonce{}).value(), data);
  EXPECT_EQ(Decrypt(data, Cipher::Unencrypted, KeyOf(1), Nonce{}).value(), data);
}

TEST(Encrypt, UnsupportedCipher) {
  for (int c : {3, 200}) {
    // The input must not be empty, or the call would return before looking at the cipher number.
    auto e = Encrypt(io::ToBytes("x"), static_cast<Cipher>(c), KeyOf(1), Nonce{});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Has(ErrInvalidConfig));
    EXPECT_EQ(e.error().Text(), fmt::format("invalid encryption configuration: encryption type "
                                            "{} is not supported",
                                            c));
    auto d = Decrypt(io::ToBytes("x"), static_cast<Cipher>(c), KeyOf(1), Nonce{});
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Has(ErrInvalidConfig));
  }
}

TEST(Encrypt, AESGCMKnownAnswers) {
  // The standard GCM test vector for a zero 256-bit key and nonce.
  auto out = EncryptAESGCM(io::Bytes(16), Key{}, AESGCMNonce{});
  ASSERT_TRUE(out);
  // 32 bytes in all: 16 of ciphertext, then the 16-byte tag.
  EXPECT_EQ(ToHex(*out), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  // Through Encrypt with a 24-byte nonce: only its first 12 bytes count.
  const char* want = "207eb20a16c921f14c0e3b7ca1d8d29cb88ed708f8b350fb863eed";
  // Both tails must give the same 27 bytes, 11 of ciphertext and 16 of tag. If the last 12 nonce
  // bytes ever took part, one of the two would differ.
  for (const char* tail : {"000000000000000000000000", "ffffffffffffffffffffffff"}) {
    Nonce n = NonceFromHex(std::string("6465666768696a6b6c6d6e6f") + tail);
    auto e = Encrypt(io::ToBytes("hello world"), Cipher::AESGCM, KeyOf(0), n);
    ASSERT_TRUE(e);
    EXPECT_EQ(ToHex(*e), want);
    EXPECT_EQ(io::ToString(Decrypt(*e, Cipher::AESGCM, KeyOf(0), n).value()), "hello world");
  }
}

TEST(Encrypt, SecretBoxKnownAnswer) {
  Key k = KeyFromHex("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  Nonce n = NonceFromHex("69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37");
  io::Bytes m =
      Hex("be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffce5ecbaaf33bd751a1ac728d4"
          "5e6c61296cdc3c01233561f41db66cce314adb310e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a"
          "024a838f21af1fde048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f937763848645e0705");
  const std::string want =
      "f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce48332ea7164d96a4476fb8c5"
      "31a1186ac0dfc17c98dce87b4da7f011ec48c97271d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8a"
      "b932164548e526ae90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b37973f622"
      "a43d14a6599b1f654cb45a74e355a5";
  auto c = Encrypt(m, Cipher::SecretBox, k, n);
  ASSERT_TRUE(c);
  // The exact bytes also fix the place of the tag at the front, which the round trip below
  // couldn't show.
  EXPECT_EQ(ToHex(*c), want);
  EXPECT_EQ(Decrypt(*c, Cipher::SecretBox, k, n).value(), m);
}

TEST(Decrypt, WrongKeyOrDamagedDataFails) {
  io::Bytes data = io::ToBytes("some secret data");
  Nonce n = NonceFromHex("0102030405060708090a0b0c0d0e0f101112131415161718");
  struct Case {
    Cipher cipher;
    const char* text;
  };
  // The two texts differ because AES-GCM wraps the cipher's own error, while the secret box gives
  // the bare class.
  for (const Case& c :
       {Case{Cipher::AESGCM,
             "decryption failed, check encryption key: message authentication failed"},
        Case{Cipher::SecretBox, "decryption failed, check encryption key"}}) {
    io::Bytes enc = Encrypt(data, c.cipher, KeyOf(1), n).value();
    // Both ciphers add just their tag: 16 bytes become 32.
    EXPECT_EQ(enc.size(), data.size() + 16);
    auto wrongKey = Decrypt(enc, c.cipher, KeyOf(2), n);
    ASSERT_FALSE(wrongKey);
    EXPECT_TRUE(wrongKey.error().Has(ErrDecryptFailed));
    EXPECT_EQ(wrongKey.error().Text(), c.text);

    io::Bytes flipped = enc;
    // Byte 3 lies in the ciphertext for AES-GCM but in the tag for the secret box, which puts its
    // tag first. Damage to either part must be noticed.
    flipped[3] ^= std::byte{1};
    EXPECT_TRUE(ErrDecryptFailed.Has(Decrypt(flipped, c.cipher, KeyOf(1), n).error()));

    io::Bytes cut(enc.begin(), enc.begin() + 10);  // shorter than the tag
    EXPECT_TRUE(ErrDecryptFailed.Has(Decrypt(cut, c.cipher, KeyOf(1), n).error()));
  }
  // Called directly, since Decrypt would accept the empty value and never get here.
  auto empty = DecryptAESGCM({}, KeyOf(1), AESGCMNonce{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "encryption error: empty cipher data");
}

TEST(EncryptKey, RoundTripsForEveryCipher) {
  Key content = KeyOf(7);
  Nonce n = NonceFromHex("aa0102030405060708090a0b0c0d0e0f1011121314151617");
  for (Cipher c : kCiphers) {
    auto enc = EncryptKey(content, c, KeyOf(1), n);
    ASSERT_TRUE(enc);
    // 32 key bytes, plus a 16-byte tag when a cipher is used.
    EXPECT_EQ(enc->size(), c == Cipher::Unencrypted ? 32u : 48u);
    auto dec = DecryptKey(*enc, c, KeyOf(1), n);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, content);
    // Cipher 0 ignores the key, so a wrong one can't be noticed there.
    if (c != Cipher::Unencrypted) {
      auto wrong = DecryptKey(*enc, c, KeyOf(2), n);
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(wrong.error().Has(ErrDecryptFailed));
    }
  }
}

TEST(DecryptKey, EncryptedKeysMustHoldExactlyOneKey) {
  Nonce n;
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox}) {
    // An empty value must not give the zero key.
    auto empty = DecryptKey({}, c, KeyOf(1), n);
    ASSERT_FALSE(empty);
    // The cipher's "message authentication failed" is absent even for AES-GCM: the refusal comes
    // from the length check in DecryptKey, not from the cipher.
    EXPECT_EQ(empty.error().Text(), "decryption failed, check encryption key");
    // These values are sealed under the right key and do authenticate, so only their length can
    // get them refused. 31 and 33 miss the key size by one on either side.
    for (size_t len : {31u, 33u, 1u}) {
      io::Bytes plain(len, std::byte{9});
      auto enc = Encrypt(plain, c, KeyOf(1), n).value();
      auto got = DecryptKey(enc, c, KeyOf(1), n);
      ASSERT_FALSE(got) << len;
      EXPECT_EQ(got.error().Text(), "decryption failed, check encryption key");
    }
  }
  // Unencrypted keys: the first 32 bytes, or the bytes there are.
  io::Bytes longer(40);
  // Byte i holds i + 1, so the last byte kept, at index 31, must be 32 and the final 8 bytes are
  // dropped.
  for (size_t i = 0; i < longer.size(); i++) longer[i] = static_cast<std::byte>(i + 1);
  Key got = DecryptKey(longer, Cipher::Unencrypted, KeyOf(1), n).value();
  EXPECT_EQ(got.Raw()[0], std::byte{1});
  EXPECT_EQ(got.Raw()[31], std::byte{32});
  Key shorter = DecryptKey(io::Bytes(10, std::byte{5}), Cipher::Unencrypted, KeyOf(1), n).value();
  // Index 9 is the last byte taken from the input and index 10 the first that stays zero.
  EXPECT_EQ(shorter.Raw()[9], std::byte{5});
  EXPECT_EQ(shorter.Raw()[10], std::byte{0});
}

TEST(DeriveKey, HMACSHA512KnownAnswer) {
  Key k = DeriveKey(KeyOf(0), "abc").value();
  // The expected value is 32 bytes, the first half of the 64-byte MAC.
  EXPECT_EQ(ToHex(k.Raw()), "69d4a21e226bf0d348cb9a847c01cf24e93e8ac30d7c951704b936f82f795a62");
  EXPECT_NE(DeriveKey(KeyOf(0), "abd").value(), k);
  // An empty message is allowed and still gives a key.
  EXPECT_TRUE(DeriveKey(KeyOf(0), "").has_value());
}

TEST(Increment, LittleEndianAddition) {
  struct Case {
    std::string start;
    int64_t amount;
    std::string want;
    bool truncated;
  };
  // 48 hex digits make the 24 bytes of a nonce. The lowest byte is written first, so 256 appears
  // as "0001".
  const std::string zeros(48, '0');
  const std::string ffs(48, 'f');
  // The row "ffff" plus 0x0101 carries twice: ff + 01 gives 00, then ff + 01 + 1 gives 01, and the
  // last carry makes the third byte 01. Adding 1 to all ff bytes wraps to zero and is the one row
  // that reports a lost carry.
  const Case cases[] = {
      {zeros, 0, zeros, false},
      {zeros, 1, "01" + zeros.substr(2), false},
      {"ff" + zeros.substr(2), 1, "0001" + zeros.substr(4), false},
      {zeros, 256, "0001" + zeros.substr(4), false},
      {zeros, 0x0102030405060708, "0807060504030201" + zeros.substr(16), false},
      {"ffff" + zeros.substr(4), 0x0101, "000101" + zeros.substr(6), false},
      {ffs, 1, zeros, true},
      {ffs, 0, ffs, false},
  };
  for (const Case& c : cases) {
    Nonce n = NonceFromHex(c.start);
    auto t = Increment(n, c.amount);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.truncated) << c.start << " + " << c.amount;
    EXPECT_EQ(ToHex(n.Raw()), c.want) << c.start << " + " << c.amount;
  }
  Nonce n = NonceFromHex("05" + zeros.substr(2));
  auto neg = Increment(n, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "encryption error: amount was negative");
  // The refusal must come before any byte is written.
  EXPECT_EQ(ToHex(n.Raw()), "05" + zeros.substr(2));
  // A short buffer loses what does not fit.
  io::Bytes two = Hex("ffff");
  // The low byte goes from ff to 00 and leaves 0x100 + 1 = 0x101. The second does the same and
  // leaves 2, which has no byte to go to, so the result is true.
  EXPECT_TRUE(incrementBytes(two, 0x10001).value());
  EXPECT_EQ(ToHex(two), "0000");
  // With no bytes at all, the whole amount is lost.
  EXPECT_TRUE(incrementBytes({}, 1).value());
}

TEST(CalcEncryptedSize, Table) {
  struct Case {
    Cipher cipher;
    int32_t block;
    int64_t size;
    int64_t want;
  };
  // 1004 bytes plus the 4-byte trailer exactly fill the 1008 plain bytes of a 1024-byte block, and
  // one more byte needs a second block. With 17-byte blocks each holds one plain byte, so the
  // trailer alone takes four. Unencrypted data grows by the trailer only, without rounding.
  const Case cases[] = {
      {Cipher::AESGCM, 1024, 0, 1024},           {Cipher::AESGCM, 1024, 1004, 1024},
      {Cipher::AESGCM, 1024, 1005, 2048},        {Cipher::SecretBox, 1024, 1005, 2048},
      {Cipher::SecretBox, 17, 0, 4 * 17},        {Cipher::Unencrypted, 0, 0, 4},
      {Cipher::Unencrypted, 1024, 12345, 12349},
  };
  for (const Case& c : cases) {
    auto got = CalcEncryptedSize(c.size, EncryptionScheme{c.cipher, c.block});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << int(c.cipher) << " " << c.block << " " << c.size;
  }
  // A 16-byte block would be all tag, with no room for data.
  auto small = CalcEncryptedSize(10, EncryptionScheme{Cipher::AESGCM, 16});
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Has(ErrInvalidConfig));
  EXPECT_EQ(small.error().Text(),
            "invalid encryption configuration: encrypted block size 16 too small");
  EXPECT_TRUE(
      CalcEncryptedSize(10, EncryptionScheme{Cipher::Invalid, 1024}).error().Has(ErrInvalidConfig));
  // Adding the trailer and the rounding to this size passes the int64 limit, which must give an
  // error and not a negative size.
  EXPECT_FALSE(CalcEncryptedSize(INT64_MAX - 2, EncryptionScheme{Cipher::AESGCM, 1024}));
}

TEST(CalcEncompassingBlocks, Table) {
  struct Case {
    int64_t offset, length;
    int block;
    int64_t first, count;
  };
  // {9, 2} covers bytes 9 and 10, one on each side of a border, so it needs two blocks. {10, 10}
  // ends exactly on a border and needs one. {15, -3} has no blocks but keeps first block 1.
  const Case cases[] = {
      {0, 0, 10, 0, 0},   {0, 1, 10, 0, 1},   {0, 10, 10, 0, 1},
      {0, 11, 10, 0, 2},  {9, 2, 10, 0, 2},   {10, 10, 10, 1, 1},
      {15, -3, 10, 1, 0}, {25, 30, 10, 2, 4}, {5, 0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    auto [first, count] = CalcEncompassingBlocks(c.offset, c.length, c.block);
    EXPECT_EQ(first, c.first) << c.offset << "," << c.length;
    EXPECT_EQ(count, c.count) << c.offset << "," << c.length;
  }
}

}  // namespace
}  // namespace nyrda::encryption
