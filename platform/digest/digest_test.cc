/*
 * Checks the digest object and the one-shot helpers against fixed hex values, then against each
 * other. Short pieces that add up to "abc" go through Update, so a streamed result can be compared
 * with the one-shot digest of the same text.
 */
#include "platform/digest/digest.h"

#include <utility>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace nyrda::digest {
namespace {

TEST(Digest, KnownDigests) {
  EXPECT_EQ(HexMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, PiecesMatchOneShotAndSumStartsAfresh) {
  Digest d(EVP_md5());
  d.Update(std::string_view("a"));
  d.Update(std::string_view("bc"));
  EXPECT_EQ(d.HexSum(), "900150983cd24fb0d6963f7d28e17f72");
  // Nothing was written since the last sum, so this must be the digest of empty input.
  EXPECT_EQ(d.HexSum(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, SumSoFarLeavesTheStateAsItWas) {
  Digest d(EVP_sha256());
  EXPECT_EQ(d.SumSoFar(), Sum(EVP_sha256(), ""));
  d.Update(std::string_view("ab"));
  EXPECT_EQ(d.SumSoFar(), Sum(EVP_sha256(), "ab"));
  EXPECT_EQ(d.SumSoFar(), Sum(EVP_sha256(), "ab"));
  d.Update(std::string_view("c"));
  EXPECT_EQ(d.SumSoFar(), Sum(EVP_sha256(), "abc"));
  EXPECT_EQ(d.HexSum(), HexSHA256("abc"));
  EXPECT_EQ(d.SumSoFar(), Sum(EVP_sha256(), ""));
}

TEST(Digest, AMovedDigestKeepsItsState) {
  Digest a(EVP_sha256());
  a.Update(std::string_view("ab"));
  Digest b = std::move(a);
  b.Update(std::string_view("c"));
  // Starts as MD5, so a SHA-256 result after the assignment shows that the algorithm moves along
  // with the state.
  Digest c(EVP_md5());
  c = std::move(b);
  EXPECT_EQ(c.HexSum(), HexSHA256("abc"));
}

}  // namespace
}  // namespace nyrda::digest
