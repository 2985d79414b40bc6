/*
 * Tests path encryption and the derived path keys against fixed expected texts, against general
 * properties such as round trips and shared prefixes, and against bad input. Keys come from KeyOf
 * with small numbers, so each run sees the same keys and the outputs can be compared exactly. The
 * properties are checked under both ciphers because their nonce prefixes differ in length.
 */
#include "pkg/encryption/path.h"

#include <gtest/gtest.h>

#include "pkg/encryption/test_util.h"
#include "testing/support/status_matchers.h"

namespace nyrda::encryption {
namespace {

using testutil::KeyOf;

const Cipher kCiphers[] = {Cipher::AESGCM, Cipher::SecretBox};

// Keeps empty components, as the path code does, so the component counts of plain and encrypted
// paths can be compared directly.
std::vector<std::string> Parts(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t s = p.find('/', start);
    out.push_back(p.substr(start, s == std::string::npos ? std::string::npos : s - start));
    if (s == std::string::npos) return out;
    start = s + 1;
  }
}

TEST(EncryptPath, KnownAnswersAESGCM) {
  // Computed independently from the derivation rules.
  struct Case {
    const char* path;
    const char* want;
  };
  // "a//b/" covers empty components in the middle and at the end. Their texts differ because each
  // is made under the key of its own level.
  const Case cases[] = {
      {"fold1/fold2/file.txt",
       "urxuYzqG_ZlJfBhkGaz87WvvnCZaYD7qf1_ZN_Pd91n5/IyncDwLhWPv4F7EaoUivwICnUeJMWlUnMATL4faaoH2s/"
       "fj6mO7gV_UgzEaPmhGpXdfp9mFd9MRdafxncPdlkLTfiCcv1"},
      {"a//b/",
       "Z1Kiw4W6QDnRiYK5yIUTqzs72WwWqSMug2u1jkU/ZGLQ2EBfz4GfS7ng/"
       "O8oUJSlNVnXAJHu5xpdeJ7C60G3gLUB-9pTTA8A/YYzrvKBlZ-gmIxkW"},
  };
  for (const Case& c : cases) {
    auto enc = EncryptPath(c.path, Cipher::AESGCM, KeyOf(0));
    ASSERT_OK(enc);
    EXPECT_EQ(*enc, c.want);
    // Decrypts the fixed text rather than enc, so decryption is pinned even if encryption changes
    // along with it.
    EXPECT_EQ(DecryptPath(c.want, Cipher::AESGCM, KeyOf(0)).value(), c.path);
  }
}

TEST(EncryptPath, UnencryptedAndEmptyPaths) {
  // The second path holds characters that base64 decoding would refuse, which shows that nothing
  // is decoded for this cipher.
  for (const char* p : {"a/b/c", "not*base64!/x", ""}) {
    EXPECT_EQ(EncryptPath(p, Cipher::Unencrypted, KeyOf(1)).value(), p);
    EXPECT_EQ(DecryptPath(p, Cipher::Unencrypted, KeyOf(1)).value(), p);
  }
  // An empty path returns before the cipher is looked at, so the number passed makes no
  // difference.
  for (int c : {1, 2, 7}) {
    EXPECT_EQ(EncryptPath("", static_cast<Cipher>(c), KeyOf(1)).value(), "");
  }
  for (Cipher c : kCiphers) EXPECT_EQ(DecryptPath("", c, KeyOf(1)).value(), "");
}

TEST(EncryptPath, DeterministicPrefixPreservingAndRoundTrips) {
  for (Cipher c : kCiphers) {
    const Key key = KeyOf(11);
    // "/" is two empty components. The last path has spaces and multibyte UTF-8, which must
    // survive because the code splits only at the slash byte.
    for (const char* p : {"a", "a/b", "a//b", "a/b/", "/", "dir/sub dir/ünïcode ✓/file.bin"}) {
      auto e1 = EncryptPath(p, c, key);
      ASSERT_TRUE(e1) << p;
      EXPECT_EQ(*e1, EncryptPath(p, c, key).value());
      EXPECT_EQ(Parts(*e1).size(), Parts(p).size());
      EXPECT_EQ(DecryptPath(*e1, c, key).value(), p);
    }
    // The same component "b" under different parents must differ, since its key comes from the
    // parent. The first component of "a/b" must equal "a" encrypted alone.
    auto ab = Parts(EncryptPath("a/b", c, key).value());
    auto cb = Parts(EncryptPath("c/b", c, key).value());
    EXPECT_NE(ab[1], cb[1]);
    EXPECT_EQ(EncryptPath("a", c, key).value(), ab[0]);
  }
}

TEST(EncryptPath, EmptyComponentIsTheNoncePrefixAlone) {
  struct Case {
    Cipher cipher;
    size_t chars;
  };
  // Unpadded base64 writes 3 bytes as 4 characters: a 12-byte nonce takes 16 characters and a
  // 24-byte nonce 32.
  for (const Case& c : {Case{Cipher::AESGCM, 16}, Case{Cipher::SecretBox, 32}}) {
    auto parts = Parts(EncryptPath("a//b/", c.cipher, KeyOf(2)).value());
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1].size(), c.chars);
    EXPECT_EQ(parts[3].size(), c.chars);
    // An empty encrypted component decrypts to an empty component.
    auto dec = DecryptPath(parts[0] + "/", c.cipher, KeyOf(2));
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, "a/");
  }
  // Component lengths: AES-GCM 12 + n + 16 bytes, the secret box 24 + 16 + n.
  EXPECT_EQ(EncryptPath("abc", Cipher::AESGCM, KeyOf(2)).value().size(), 42u);     // 31 bytes
  EXPECT_EQ(EncryptPath("abc", Cipher::SecretBox, KeyOf(2)).value().size(), 58u);  // 43 bytes
}

TEST(DecryptPath, Failures) {
  for (Cipher c : kCiphers) {
    const std::string enc = EncryptPath("first/second", c, KeyOf(3)).value();
    auto wrongKey = DecryptPath(enc, c, KeyOf(4));
    ASSERT_FALSE(wrongKey);
    EXPECT_TRUE(wrongKey.error().Has(Error));
    EXPECT_TRUE(wrongKey.error().Has(ErrDecryptFailed));

    auto notBase64 = DecryptPath("abc*def", c, KeyOf(3));
    ASSERT_FALSE(notBase64);
    EXPECT_TRUE(notBase64.error().Has(Error));

    // "abcd" is valid base64 but decodes to 3 bytes, fewer than either nonce prefix.
    auto tooShort = DecryptPath("abcd", c, KeyOf(3));
    ASSERT_FALSE(tooShort);
    EXPECT_TRUE(tooShort.error().Has(Error));

    // A later damaged component fails the whole path.
    auto parts = Parts(enc);
    // parts[0] was made under the root key. In second place it is opened under the key derived
    // from "first", so it must not decrypt.
    auto damaged = DecryptPath(parts[0] + "/" + parts[0], c, KeyOf(3));
    EXPECT_FALSE(damaged);
  }
  auto unsupported = EncryptPath("a/b", static_cast<Cipher>(3), KeyOf(1));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(
      unsupported.error().Text(),
      "encryption error: invalid encryption configuration: encryption type 3 is not supported");
}

TEST(DecryptPath, GarbageNeverCrashes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_/=+.";
  // The fixed seed repeats the same inputs in each run; the unsigned arithmetic wraps by
  // definition.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox, static_cast<Cipher>(3)}) {
    for (int i = 0; i < 500; i++) {
      std::string p(next() % 90, 'A');
      // The low bits of this kind of generator repeat quickly, so they are shifted out. The - 1
      // leaves out the terminating zero of the alphabet.
      for (char& ch : p) ch = kAlphabet[(next() >> 8) % (sizeof kAlphabet - 1)];
      auto got = DecryptPath(p, c, KeyOf(1));
      // Success is possible, for example for an empty string or one made of slashes alone, and
      // then the number of components must be kept.
      if (got) {
        EXPECT_EQ(Parts(*got).size(), Parts(p).size());
      }
    }
  }
}

TEST(DerivePathKey, Depths) {
  const Key root = KeyOf(5);
  EXPECT_EQ(DerivePathKey("a/b", root, 0).value(), root);
  for (int d : {0, 1, 5}) EXPECT_EQ(DerivePathKey("", root, d).value(), root);
  // Builds the chain by hand from DeriveKey, so the message format "path:" plus component is
  // pinned as well as the depth count.
  Key one = DeriveKey(root, "path:a").value();
  Key two = DeriveKey(one, "path:b").value();
  EXPECT_EQ(DerivePathKey("a/b", root, 1).value(), one);
  EXPECT_EQ(DerivePathKey("a/b", root, 2).value(), two);
  auto deep = DerivePathKey("a/b", root, 3);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "encryption error: depth greater than path length");
  auto neg = DerivePathKey("a/b", root, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "encryption error: negative depth");
}

TEST(DeriveContentKey, FollowsThePathKeys) {
  const Key root = KeyOf(0);
  EXPECT_EQ(DeriveContentKey("a/b", root).value(),
            DeriveKey(DerivePathKey("a/b", root, 2).value(), "content").value());
  // With no components the content key comes straight from the root key.
  EXPECT_EQ(DeriveContentKey("", root).value(), DeriveKey(root, "content").value());
  EXPECT_EQ(testutil::ToHex(DeriveContentKey("fold1/fold2/file.txt", root).value().Raw()),
            "9203231eac0fdcf1f7dc95cd36c1b9ed40caee29d11d9c2e8f9833d97ef98f66");
}

}  // namespace
}  // namespace nyrda::encryption
