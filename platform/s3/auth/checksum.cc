/*
 * Turns payload bytes into raw digest strings, either piece by piece through a Checksum object or
 * in one call. NewChecksum picks the implementation: the CRC classes keep a running value that
 * starts at 0 and thread it through the free CRC functions on each Update, while DigestSum passes
 * the bytes to an OpenSSL digest. The name functions translate between algorithms and header
 * names. An added algorithm has to be handled in NewChecksum, ChecksumSize, ChecksumHeaderName and
 * the name lookup alike, since they do not share a table.
 */
#include "platform/s3/auth/checksum.h"

#include <zlib.h>

#include <array>
#include <cctype>

#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/digest/digest.h"

namespace nyrda::s3::auth {
namespace {

// Reflected CRC tables, built once.
template <typename T, T Poly>
struct ReflectedTable {
  std::array<T, 256> t{};
  constexpr ReflectedTable() {
    for (unsigned i = 0; i < 256; ++i) {
      T c = i;
      // Eight shift steps fold one byte into the remainder. For i = 128 the set bit reaches the
      // bottom after seven shifts, so the eighth step leaves exactly Poly in t[128].
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ Poly : (c >> 1);
      t[i] = c;
    }
  }
};

constexpr ReflectedTable<uint64_t, 0x9A6C9329AC4BC9B5ull> kCRC64NVMETable;

// Fills from the last byte backwards, so leading zeros are kept and bits above n bytes are
// dropped: 0xcbf43926 with n = 4 gives cb f4 39 26.
std::string BigEndian(uint64_t v, int n) {
  std::string out(n, '\0');
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

class CRC32Sum : public Checksum {
 public:
  void Update(io::ConstByteSpan d) override { crc_ = CRC32(crc_, d); }
  // Reading the value leaves crc_ unchanged, so further Update calls would continue the same sum.
  std::string Final() override { return BigEndian(crc_, 4); }

 private:
  uint32_t crc_ = 0;
};

class CRC32CSum : public Checksum {
 public:
  void Update(io::ConstByteSpan d) override { crc_ = CRC32C(crc_, d); }
  std::string Final() override { return BigEndian(crc_, 4); }

 private:
  uint32_t crc_ = 0;
};

class CRC64Sum : public Checksum {
 public:
  void Update(io::ConstByteSpan d) override { crc_ = CRC64NVME(crc_, d); }
  std::string Final() override { return BigEndian(crc_, 8); }

 private:
  uint64_t crc_ = 0;
};

class DigestSum : public Checksum {
 public:
  explicit DigestSum(const EVP_MD* md) : digest_(md) {}
  void Update(io::ConstByteSpan d) override { digest_.Update(d); }
  std::string Final() override { return digest_.Sum(); }

 private:
  digest::Digest digest_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF, which bytes above 0x7f would be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

uint32_t CRC32(uint32_t crc, io::ConstByteSpan data) {
  // zlib takes lengths as uInt; feed large buffers in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  uLong c = crc;
  // An empty span skips the loop and returns crc as given. Calling zlib with a null pointer would
  // instead return its initial value, 0, and lose the running sum.
  while (left > 0) {
    uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    c = crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t CRC32C(uint32_t crc, io::ConstByteSpan data) {
  // ISA-L keeps the register without the final inversion.
  auto* p = reinterpret_cast<unsigned char*>(const_cast<std::byte*>(data.data()));
  size_t left = data.size();
  // Undoes the inversion made on return by the previous call, so pieces chain; a starting crc of 0
  // becomes the register value 0xffffffff.
  uint32_t c = ~crc;
  while (left > 0) {
    // The length is passed as an int, so a piece is capped at 1 << 30, which fits; a 3 GiB buffer
    // takes three rounds.
    int n = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    c = crc32_iscsi(p, n, c);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ~c;
}

uint64_t CRC64NVME(uint64_t crc, io::ConstByteSpan data) {
  uint64_t c = ~crc;
  // The low register byte, XORed with the data byte, picks the entry. Starting from crc 0, a first
  // byte of 0x31 meets 0xff and picks entry 0xce.
  for (std::byte b : data) c = kCRC64NVMETable.t[(c ^ static_cast<uint8_t>(b)) & 0xff] ^ (c >> 8);
  return ~c;
}

// Callers must test for nullptr before use: kNone and values outside the listed cases both give
// it.
std::unique_ptr<Checksum> NewChecksum(ChecksumAlgorithm alg) {
  switch (alg) {
    case ChecksumAlgorithm::kNone:
      return nullptr;
    case ChecksumAlgorithm::kCRC32:
      return std::make_unique<CRC32Sum>();
    case ChecksumAlgorithm::kCRC32C:
      return std::make_unique<CRC32CSum>();
    case ChecksumAlgorithm::kCRC64NVME:
      return std::make_unique<CRC64Sum>();
    case ChecksumAlgorithm::kSHA1:
      return std::make_unique<DigestSum>(EVP_sha1());
    case ChecksumAlgorithm::kSHA256:
      return std::make_unique<DigestSum>(EVP_sha256());
  }
  return nullptr;
}

std::unique_ptr<Checksum> NewMD5() { return std::make_unique<DigestSum>(EVP_md5()); }

// Must agree with the length of what Final returns for the same algorithm.
size_t ChecksumSize(ChecksumAlgorithm alg) {
  switch (alg) {
    case ChecksumAlgorithm::kNone:
      return 0;
    case ChecksumAlgorithm::kCRC32:
    case ChecksumAlgorithm::kCRC32C:
      return 4;
    case ChecksumAlgorithm::kCRC64NVME:
      return 8;
    case ChecksumAlgorithm::kSHA1:
      return 20;
    case ChecksumAlgorithm::kSHA256:
      return 32;
  }
  return 0;
}

std::optional<ChecksumAlgorithm> ChecksumFromAlgorithmName(std::string_view name) {
  std::string n = Lower(name);
  if (n == "crc32") return ChecksumAlgorithm::kCRC32;
  if (n == "crc32c") return ChecksumAlgorithm::kCRC32C;
  if (n == "crc64nvme") return ChecksumAlgorithm::kCRC64NVME;
  if (n == "sha1") return ChecksumAlgorithm::kSHA1;
  if (n == "sha256") return ChecksumAlgorithm::kSHA256;
  return std::nullopt;
}

std::optional<ChecksumAlgorithm> ChecksumFromHeaderName(std::string_view name) {
  std::string n = Lower(name);
  constexpr std::string_view kPrefix = "x-amz-checksum-";
  // The prefix has 15 characters, and the <= also turns away a name that is only the prefix, with
  // no algorithm after it.
  if (n.size() <= kPrefix.size() || n.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  // The view points into n, which outlives the call; the result is a plain enum value and keeps no
  // reference to it.
  return ChecksumFromAlgorithmName(std::string_view(n).substr(kPrefix.size()));
}

std::string_view ChecksumHeaderName(ChecksumAlgorithm alg) {
  switch (alg) {
    case ChecksumAlgorithm::kNone:
      return "";
    case ChecksumAlgorithm::kCRC32:
      return "x-amz-checksum-crc32";
    case ChecksumAlgorithm::kCRC32C:
      return "x-amz-checksum-crc32c";
    case ChecksumAlgorithm::kCRC64NVME:
      return "x-amz-checksum-crc64nvme";
    case ChecksumAlgorithm::kSHA1:
      return "x-amz-checksum-sha1";
    case ChecksumAlgorithm::kSHA256:
      return "x-amz-checksum-sha256";
  }
  return "";
}

std::string SHA256(std::string_view data) { return digest::Sum(EVP_sha256(), data); }
std::string MD5(std::string_view data) { return digest::Sum(EVP_md5(), data); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  // Built with the length n because the raw digest may contain zero bytes, which would cut short a
  // C string.
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HMACSHA1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace nyrda::s3::auth
