/*
 * Checks the checksum code against known digests and against itself. Each algorithm is fed in
 * pieces through NewChecksum, compared with a fixed hex value or with a single Update over the
 * same data, and the name lookup and the one-shot hashes are tested directly. Digests are compared
 * as hex so that a failure prints readably.
 */
#include "platform/s3/auth/checksum.h"

#include <gtest/gtest.h>

#include "platform/encoding/encoding.h"

namespace nyrda::s3::auth {
namespace {

std::string HexOf(std::string_view raw) { return encoding::HexEncode(raw); }

TEST(Checksum, CheckValues) {
  // The standard check input of every CRC catalogue.
  const std::string_view input = "123456789";
  struct Case {
    ChecksumAlgorithm alg;
    std::string hex;
  } cases[] = {
      {ChecksumAlgorithm::kCRC32, "cbf43926"},
      {ChecksumAlgorithm::kCRC32C, "e3069283"},
      {ChecksumAlgorithm::kCRC64NVME, "ae8b14860a799888"},
      {ChecksumAlgorithm::kSHA1, "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
      {ChecksumAlgorithm::kSHA256,
       "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
  };
  for (auto& c : cases) {
    auto sum = NewChecksum(c.alg);
    // ASSERT rather than EXPECT, since the next lines dereference sum.
    ASSERT_NE(sum, nullptr);
    // Fed in two pieces: the incremental form must match the whole.
    sum->Update(io::AsBytes(input.substr(0, 4)));
    sum->Update(io::AsBytes(input.substr(4)));
    std::string out = sum->Final();
    // Ties ChecksumSize to the real output length, so the two cannot drift apart for these
    // algorithms.
    EXPECT_EQ(out.size(), ChecksumSize(c.alg));
    EXPECT_EQ(HexOf(out), c.hex) << ChecksumHeaderName(c.alg);
  }
  EXPECT_EQ(NewChecksum(ChecksumAlgorithm::kNone), nullptr);
}

TEST(Checksum, PiecewiseEqualsWhole) {
  std::string data;
  // The i >> 8 term shifts the pattern by one every 256 bytes, so the data does not simply repeat
  // with that period.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31 + (i >> 8)));
  for (auto alg : {ChecksumAlgorithm::kCRC32, ChecksumAlgorithm::kCRC32C,
                   ChecksumAlgorithm::kCRC64NVME, ChecksumAlgorithm::kSHA256}) {
    auto whole = NewChecksum(alg);
    whole->Update(io::AsBytes(data));
    auto pieces = NewChecksum(alg);
    // Piece sizes run 1, 4, 13, 40, 121 and so on, staying between 1 and 4099, so the splits fall
    // at uneven offsets. off advances by the old step before step changes, and substr shortens the
    // last piece.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 4099 + 1)
      pieces->Update(io::AsBytes(std::string_view(data).substr(off, step)));
    EXPECT_EQ(whole->Final(), pieces->Final()) << ChecksumHeaderName(alg);
  }
}

TEST(Checksum, EmptyInput) {
  // Final without any Update: the initial 0 still comes out as four full bytes.
  EXPECT_EQ(HexOf(NewChecksum(ChecksumAlgorithm::kCRC32)->Final()), "00000000");
  EXPECT_EQ(HexOf(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf(MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Checksum, Names) {
  EXPECT_EQ(ChecksumFromHeaderName("x-amz-checksum-crc32"), ChecksumAlgorithm::kCRC32);
  EXPECT_EQ(ChecksumFromHeaderName("X-Amz-Checksum-CRC32C"), ChecksumAlgorithm::kCRC32C);
  EXPECT_EQ(ChecksumFromHeaderName("x-amz-checksum-crc64nvme"), ChecksumAlgorithm::kCRC64NVME);
  EXPECT_EQ(ChecksumFromHeaderName("x-amz-checksum-sha1"), ChecksumAlgorithm::kSHA1);
  EXPECT_EQ(ChecksumFromHeaderName("x-amz-checksum-sha256"), ChecksumAlgorithm::kSHA256);
  // Has the right prefix, but the remainder "algorithm" matches no known name; the next two names
  // already fail the length check.
  EXPECT_EQ(ChecksumFromHeaderName("x-amz-checksum-algorithm"), std::nullopt);
  EXPECT_EQ(ChecksumFromHeaderName("x-amz-checksum-"), std::nullopt);
  EXPECT_EQ(ChecksumFromHeaderName("content-md5"), std::nullopt);
  EXPECT_EQ(ChecksumFromAlgorithmName("CRC32"), ChecksumAlgorithm::kCRC32);
}

TEST(Checksum, HMAC) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HexOf(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace nyrda::s3::auth
