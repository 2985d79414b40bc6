/*
 * Checks the conversions between ciphers and cipher suites, the zero tests of the settings
 * records, the raw access and wiping of keys, and the texts of the error classes. The cases share
 * no state and can run in any order. The rule that keys cannot be printed is checked at compile
 * time, so breaking it stops the build instead of failing a test.
 */
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/errors.h"
#include "pkg/nyrda/redundancy.h"

namespace nyrda {
namespace {

TEST(Ciphers, Conversions) {
  EXPECT_EQ(ToCipherSuite(Unencrypted), EncNull);
  EXPECT_EQ(ToCipherSuite(AESGCM), EncAESGCM);
  EXPECT_EQ(ToCipherSuite(SecretBox), EncSecretBox);
  EXPECT_EQ(ToCipherSuite(Invalid), EncUnspecified);
  // A number outside the named ciphers gets the same answer as Invalid instead of being passed
  // through as a suite.
  EXPECT_EQ(ToCipherSuite(Cipher(200)), EncUnspecified);
  EXPECT_EQ(ToCipher(EncUnspecified), Invalid);
  EXPECT_EQ(ToCipher(EncNull), Unencrypted);
  EXPECT_EQ(ToCipher(EncAESGCM), AESGCM);
  EXPECT_EQ(ToCipher(EncSecretBox), SecretBox);
  EXPECT_EQ(ToCipher(CipherSuite(9)), Invalid);

  EncryptionScheme s{AESGCM, 1024};
  EXPECT_EQ(s.ToEncryptionParameters(), (EncryptionParameters{EncAESGCM, 1024}));
  EXPECT_EQ(s.ToEncryptionParameters().ToEncryptionScheme(), s);
}

TEST(Ciphers, IsZero) {
  EXPECT_TRUE((EncryptionScheme{Unencrypted, 0}).IsZero());
  EXPECT_FALSE((EncryptionScheme{Unencrypted, 1}).IsZero());
  EXPECT_TRUE(EncryptionParameters{}.IsZero());
  // Unencrypted converts to EncNull, yet {EncNull, 0} is not zero while the scheme {Unencrypted,
  // 0} is. IsZero can therefore change its answer across a conversion.
  EXPECT_FALSE((EncryptionParameters{EncNull, 0}).IsZero());
  RedundancyScheme rs;
  EXPECT_TRUE(rs.IsZero());
  rs.TotalShares = 1;
  EXPECT_FALSE(rs.IsZero());
}

TEST(Keys, RawIsReference) {
  Key k;
  // The write goes through the returned reference into the key itself; if Raw() gave a copy, the
  // next read would not see the 5.
  k.Raw()[0] = std::byte{5};
  EXPECT_EQ(k.Raw()[0], std::byte{5});
  Key copy = k;
  EXPECT_EQ(copy, k);
  Nonce n;
  n.Raw()[23] = std::byte{1};
  EXPECT_EQ(n.Raw().size(), NonceSize);
  EXPECT_EQ(k.Raw().size(), KeySize);
}

// Keys never reach a formatter or a stream.
template <typename T>
concept Streamable = requires(std::ostream& o, const T& v) {
  o << v;
};
// Adding a formatter or an operator<< for Key makes one of these two assertions fail.
static_assert(!fmt::is_formattable<Key>::value);
static_assert(!Streamable<Key>);

TEST(Keys, Wipe) {
  std::array<std::byte, 4> buf{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  SecureWipe(buf.data(), buf.size());
  for (auto b : buf) EXPECT_EQ(b, std::byte{0});
}

TEST(Errors, ClassTexts) {
  EXPECT_EQ(ErrBucketNotFound.New().Text(), "bucket not found");
  EXPECT_EQ(ErrNoBucket.New().Text(), "no bucket specified");
  EXPECT_EQ(ErrNoPath.New().Text(), "no path specified");
  EXPECT_EQ(ErrObjectNotFound.New("x").Text(), "object not found: x");
}

}  // namespace
}  // namespace nyrda
